// Asio's TLS parts, built once; only users of boost/asio/ssl need them and
// OpenSSL (zw_asio_ssl).
#include <boost/asio/ssl/impl/src.hpp>
