#pragma once
// What end-to-end tests compare against a report: the line of a fixture's source that holds a
// text, and a node of the report named as a reader names it.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "core/common_json.h"

namespace tessary::testing {

// The 1-based line of the `nth` line of `text` that contains `needle`.
inline int line_of(const std::string& text, const std::string& needle, int nth = 1) {
    std::istringstream lines(text);
    int n = 0;
    for (std::string line; std::getline(lines, line);) {
        ++n;
        if (line.find(needle) != std::string::npos && --nth == 0) return n;
    }
    ADD_FAILURE() << "no line holds " << needle;
    return -1;
}

// "bodies.py::Box.value" for a node object: its file's name, then its class and its qualified name.
inline std::string node_label(const common::Json& node) {
    const std::string file = node.at("file_path").get<std::string>();
    const std::string q = node.at("qualified_name").get<std::string>();
    const common::Json& parent = node.at("parent_name");
    return file.substr(file.rfind('/') + 1) + "::" + (parent.is_string() ? parent.get<std::string>() + "." : "") +
           q.substr(q.rfind("::") + 2);
}

// "shapes.ts::Shape.area" for a test gap of a change report: its file's name, then its class and
// its name.
inline std::string gap_label(const common::Json& gap) {
    const std::string file = gap.at("file").get<std::string>();
    const common::Json& parent = gap.at("parent_name");
    return file.substr(file.rfind('/') + 1) + "::" + (parent.is_string() ? parent.get<std::string>() + "." : "") +
           gap.at("name").get<std::string>();
}

}  // namespace tessary::testing
