// Asio's compiled parts, built once here instead of inline in every user
// (BOOST_ASIO_SEPARATE_COMPILATION, set by zw_asio on all its users).
#include <boost/asio/impl/src.hpp>
