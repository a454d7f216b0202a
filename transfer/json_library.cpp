// Boost.JSON's compiled part, built once here: it takes long to compile and
// rarely changes, so nothing else lives in this file.
#include <boost/json/src.hpp>
