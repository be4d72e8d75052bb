// Boost.URL is header-only in this build: its sources are compiled here, once.
#include <boost/url/src.hpp>
