// Sets (or unsets, for nullopt) an environment variable for one scope.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace testing_support {

// Saves the old value on construction and restores it on destruction, removing the variable if it
// was unset before. Nested scopes for one name therefore unwind correctly.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : _name(name) {
        if (const char* old = std::getenv(name)) _old = old;
        set(value);
    }
    ~ScopedEnv() { set(_old); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void set(const std::optional<std::string>& v) {
#ifdef _WIN32
        // On Windows an empty value removes the variable, so nullopt and an empty string have the
        // same effect here.
        _putenv_s(_name.c_str(), v ? v->c_str() : "");
#else
        if (v)
            setenv(_name.c_str(), v->c_str(), 1);
        else
            unsetenv(_name.c_str());
#endif
    }
    std::string _name;
    std::optional<std::string> _old;
};

}  // namespace testing_support
