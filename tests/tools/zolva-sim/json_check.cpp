// Reads one JSON object from standard input and checks assertions on it, each
// "POINTER=VALUE": the value at the JSON pointer must equal VALUE (itself JSON, so strings are
// quoted), "POINTER>=NUMBER" or "POINTER<=NUMBER": the value must be a number at least or at
// most NUMBER, or "POINTER" alone: the pointer must name a value. Exit status 0 when the input
// is one object and every assertion holds.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

int main(int argc, char** argv)
{
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    nlohmann::json document = nlohmann::json::parse(input, nullptr, false);
    if (document.is_discarded() || !document.is_object())
    {
        std::fprintf(stderr, "json_check: standard output is not one JSON object\n");
        return 1;
    }
    int failed = 0;
    for (int i = 1; i < argc; ++i)
    {
        std::string assertion = argv[i];
        size_t equals = assertion.find('=');
        // A bound: the '=' of ">=" or "<=" ends the pointer one character later.
        char bound = 0;
        if (equals != std::string::npos && equals > 0 && (assertion[equals - 1] == '>' || assertion[equals - 1] == '<'))
            bound = assertion[equals - 1];
        std::string pointer = assertion.substr(0, bound != 0 ? equals - 1 : equals);
        nlohmann::json::json_pointer at;
        try
        {
            at = nlohmann::json::json_pointer(pointer);
        }
        catch (const nlohmann::json::exception& error)
        {
            std::fprintf(stderr, "json_check: bad pointer '%s': %s\n", pointer.c_str(), error.what());
            return 2;
        }
        if (!document.contains(at))
        {
            std::fprintf(stderr, "json_check: %s: no such value\n", pointer.c_str());
            failed = 1;
            continue;
        }
        if (equals == std::string::npos)
            continue;
        nlohmann::json expected = nlohmann::json::parse(assertion.substr(equals + 1), nullptr, false);
        if (expected.is_discarded())
        {
            std::fprintf(stderr, "json_check: '%s' is not JSON\n", assertion.c_str() + equals + 1);
            return 2;
        }
        if (bound != 0)
        {
            const nlohmann::json& actual = document[at];
            if (!expected.is_number() || !actual.is_number())
            {
                std::fprintf(stderr, "json_check: %s is %s, expected a number %c= %s\n", pointer.c_str(),
                             actual.dump().c_str(), bound, expected.dump().c_str());
                failed = 1;
            }
            else if (bound == '>' ? actual.get<double>() < expected.get<double>()
                                  : actual.get<double>() > expected.get<double>())
            {
                std::fprintf(stderr, "json_check: %s is %s, expected %c= %s\n", pointer.c_str(), actual.dump().c_str(),
                             bound, expected.dump().c_str());
                failed = 1;
            }
            continue;
        }
        if (document[at] != expected)
        {
            std::fprintf(stderr, "json_check: %s is %s, expected %s\n", pointer.c_str(), document[at].dump().c_str(),
                         expected.dump().c_str());
            failed = 1;
        }
    }
    return failed;
}
