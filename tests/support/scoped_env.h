#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

// Sets or unsets variables for one test and puts back what was there before,
// so that neither the test's nor the runner's environment leaks across.
class ScopedEnv {
  public:
    ~ScopedEnv() {
        for (const auto& [name, old] : saved_) {
            if (old) {
                ::setenv(name.c_str(), old->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    void Set(const std::string& name, const std::string& value) {
        Save(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void Unset(const std::string& name) {
        Save(name);
        ::unsetenv(name.c_str());
    }

  private:
    void Save(const std::string& name) {
        if (saved_.contains(name)) {
            return;
        }
        const char* old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};
