/*
 * Creates a new, uniquely named directory under the system temporary directory on construction and
 * deletes it recursively on destruction, ignoring any error from the removal.
 */
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

// A temporary directory, removed with everything in it.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "toh-test-XXXXXX").string();
        // mkdtemp fills in the trailing X's of the buffer in place, so the name must be passed as
        // writable data.
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};
