# Job printers, job following, the table writer and the catalogue listings.
corvane_library(quorvant_client_output
  SOURCES
    src/default_job_printer.cpp
    src/job_documents.cpp
    src/job_following.cpp
    src/job_printer.cpp
    src/job_printer_base.cpp
    src/json_job_printer.cpp
    src/json_job_printer_base.cpp
    src/listing.cpp
    src/result.cpp
    src/table_writer.cpp
  PUBLIC_LIBS quorvant_client
  PRIVATE_LIBS Boost::headers)

corvane_test(quorvant_client_output_tests
  SOURCES
    tests/job_documents_test.cpp
    tests/job_printer_base_test.cpp
    tests/job_printer_test.cpp
    tests/json_job_printer_base_test.cpp
    tests/pacer_test.cpp
    tests/result_test.cpp
    tests/table_writer_test.cpp
  LIBS quorvant_client_output
  LABELS unit)

# Job following and the listings against the scripted HTTPS peer.
corvane_test(quorvant_client_output_http_tests
  SOURCES
    tests/job_following_test.cpp
    tests/listing_test.cpp
  LIBS quorvant_client_output testing_peer
  LABELS integration)
