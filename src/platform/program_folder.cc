// The parts of CheckedProgram that are the same on every platform; only
// what it holds open, and so Close, differs (program_folder_*.cc).
#include <utility>

#include "platform/program_folder.h"

namespace kestrelon::platform {

CheckedProgram::CheckedProgram(CheckedProgram&& other) noexcept
    : path_(std::move(other.path_)),
      fileName_(std::move(other.fileName_)),
      handle_(std::exchange(other.handle_, kNone)),
      folders_(std::exchange(other.folders_, {})) {}

CheckedProgram& CheckedProgram::operator=(CheckedProgram&& other) noexcept {
  if (this != &other) {
    Close();
    path_ = std::move(other.path_);
    fileName_ = std::move(other.fileName_);
    handle_ = std::exchange(other.handle_, kNone);
    folders_ = std::exchange(other.folders_, {});
  }
  return *this;
}

CheckedProgram::~CheckedProgram() { Close(); }

}  // namespace kestrelon::platform
