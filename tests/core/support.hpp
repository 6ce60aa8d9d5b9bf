// Helpers shared by the core's test files: byte strings written as hex, and
// temporary files that are removed with their owner.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

namespace tessera::test {

using Bytes = std::vector<std::uint8_t>;

// "80 80 ff" -> {0x80, 0x80, 0xFF}: bytes as whitespace-separated hex.
inline Bytes hex(const std::string& text) {
    Bytes out;
    std::istringstream in(text);
    std::string token;
    while (in >> token) out.push_back(static_cast<std::uint8_t>(std::stoul(token, nullptr, 16)));
    return out;
}

inline int process_id() {
#if defined(_WIN32)
    return _getpid();
#else
    return static_cast<int>(::getpid());
#endif
}

// A path in GoogleTest's temporary folder unique to this process: CTest runs
// the cases of one executable in parallel processes.
inline std::string temp_path(const std::string& name) {
    return testing::TempDir() + "tessera_" + std::to_string(process_id()) + "_" + name;
}

// Removes a file if it is there.
inline void remove_file(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// A new temporary file holding `bytes`, removed when the owner goes.
class TempFile {
public:
    explicit TempFile(const Bytes& bytes) : path_(temp_path("file_" + std::to_string(next_++))) {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush()) throw std::runtime_error("cannot write " + path_);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { remove_file(path_); }
    const std::string& path() const { return path_; }

private:
    static inline std::atomic<unsigned> next_{0};
    std::string path_;
};

}  // namespace tessera::test
