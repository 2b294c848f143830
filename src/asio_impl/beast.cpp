// Beast is compiled once here; only the server's network edge includes it.
#include <boost/beast/src.hpp>
