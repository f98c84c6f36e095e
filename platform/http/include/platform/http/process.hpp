#pragma once

// Settings for the libraries this module loads, made once at the top of a
// service's main while the process has a single thread: they go through the
// environment, which no thread may change while others read it.
namespace platform::http {

// libcurl's LDAP and RTMP support bring GnuTLS into the process, which by
// default sets itself up as it loads (most of a megabyte resident, and the
// time to read its configuration). Both set it up themselves when they are
// used, and this module sends only HTTP and HTTPS, through OpenSSL. A value
// already in the environment is kept.
void SkipUnusedTlsSetUp();

}  // namespace platform::http
