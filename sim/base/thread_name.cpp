#include "sim/base/thread_name.h"

#include <pthread.h>

#include <sstream>
#include <thread>

namespace sim {

namespace {
thread_local std::string t_threadName;
}

void setThreadName(std::string name) {
#ifdef __linux__
    // the system's name too (at most 15 characters), so that profilers and
    // debuggers show which thread is which
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
    t_threadName = std::move(name);
}

const std::string& threadName() {
    if (t_threadName.empty()) {
        std::ostringstream id;
        id << "thread-" << std::this_thread::get_id();
        t_threadName = id.str();
    }
    return t_threadName;
}

} // namespace sim
