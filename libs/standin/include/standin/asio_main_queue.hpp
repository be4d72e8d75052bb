// Binds the production main queue to the service's runtime. Until it is bound
// (and after it is unbound) tasks wait in the queue; binding hands them to the
// runtime, delayed ones keeping their due time.
#pragma once

#include <boost/asio/io_context.hpp>

namespace standin {

// The runtime must be run by the main thread.
void bind_main_queue(boost::asio::io_context& runtime);
// Called before the runtime goes away; delayed tasks not yet due are dropped.
void unbind_main_queue();

}  // namespace standin
