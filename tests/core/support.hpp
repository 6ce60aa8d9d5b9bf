// Helpers shared by the core's test files: byte strings written as hex, and
// temporary files that are removed with their owner.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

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

// A path in GoogleTest's temporary folder unique to this process: CTest runs
// the cases of one executable in parallel processes.
inline std::string temp_path(const std::string& name) {
    return testing::TempDir() + "tessera_" + std::to_string(::getpid()) + "_" + name;
}

// A new temporary file holding `bytes`, removed when the owner goes.
class TempFile {
public:
    explicit TempFile(const Bytes& bytes) {
        std::string templ = testing::TempDir() + "tessera_XXXXXX";
        const int fd = ::mkstemp(templ.data());
        if (fd < 0) throw std::runtime_error("mkstemp failed");
        path_ = templ;
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) throw std::runtime_error("write failed");
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { ::unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace tessera::test
