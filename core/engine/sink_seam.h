// What tests watch the conflict rule of the extraction target by. Only tests
// and sink.cpp include it: the programs never set it.
#pragma once

#include <filesystem>
#include <functional>

namespace varlo {

// While set, told every numbered name the conflict rule tries for a name
// that is taken, on the thread that tries it.
void set_numbered_name_trace_for_tests(std::function<void(const std::filesystem::path&)> trace);

}  // namespace varlo
