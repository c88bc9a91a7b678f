// Starting the worker threads of the parallel reader and writer.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

// Starts `count` threads into `workers`, each running `work`. Where one cannot start, `stop` ends the
// ones started and the failure is raised as the OS error (memory, too: "Out of memory").
void StartWorkers(std::vector<std::jthread>& workers, std::uint32_t count, const std::function<void()>& work,
                  const std::function<void()>& stop);
