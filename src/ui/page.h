// The page shown in the main window: one self-contained HTML document,
// embedded into the program when it is built.
#pragma once

#include <string_view>

namespace kestrelon::ui {

// The whole document, byte for byte as assembled from src/ui/index.html and
// the style and script files it names. The view refers to static storage and
// stays valid for the life of the program.
std::string_view IndexHtml();

}  // namespace kestrelon::ui
