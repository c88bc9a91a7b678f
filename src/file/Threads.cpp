#include "Threads.h"

#include <new>
#include <system_error>

#include "Error.h"
#include "Memory.h"
#include "os/os.h"

void StartWorkers(std::vector<std::jthread>& workers, std::uint32_t count, const std::function<void()>& work,
                  const std::function<void()>& stop) {
  try {
    workers.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      // The test seam fails a start as the run-time library would.
      if (const os::ErrorCode injected = os::seam::Injected(os::seam::Call::StartThread))
        throw std::system_error(static_cast<int>(injected), std::generic_category());
      workers.emplace_back(work);
    }
  } catch (const std::system_error& e) {
    stop();
    throw OsError(static_cast<std::uint32_t>(e.code().value()), e.code().message());
  } catch (const std::bad_alloc&) {
    stop();
    throw Error(kOutOfMemory);
  }
}
