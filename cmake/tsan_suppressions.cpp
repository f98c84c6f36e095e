// Built into every program of a thread sanitizer build, so that the services
// tests start get it too. OpenSSL is not built with the sanitizer; the state
// it shares between handshakes on one SSL_CTX, which it guards in ways the
// sanitizer cannot see, shows up as races inside libcrypto.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libcrypto.so\n"; }
