// Starting the threads of a pool where the system may refuse some: a limit
// on processes (ulimit -u, a container's pids.max) or on memory (the new
// thread's stack under ulimit -v). A refused thread means a pool with fewer
// threads, never a process ended by an exception left on its way.
#pragma once

#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace colbin {

// Starts `body` on a new thread, added at the end of `threads`; false, with
// `threads` as it was, when the system refuses it.
template <class Body>
bool tryStartThread(std::vector<std::thread>& threads, Body&& body) {
  try {
    threads.emplace_back(std::forward<Body>(body));
    return true;
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace colbin
