// Beast's compiled parts, built once (BOOST_BEAST_SEPARATE_COMPILATION, set by
// zw_asio on all its users).
#include <boost/beast/src.hpp>
