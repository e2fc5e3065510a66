#include "web/setup_phones.h"

#include "core/atomic_file.h"

namespace kavro::web {
namespace {

constexpr std::string_view kSpace = " \t\n\r\v\f";

}  // namespace

SetupPhones::SetupPhones(std::string path, FileOps& files)
    : path_(std::move(path)), files_(files) {}

void SetupPhones::LoadLocked() {
  macs_.emplace();
  if (path_.empty()) return;
  // A missing or unreadable file starts an empty set: until the router is claimed, losing the
  // count costs at most a few more admissions, while refusing every phone would stop the setup.
  Result<std::string> text = ReadFile(path_, files_);
  if (!text) return;
  std::string_view rest = *text;
  while (true) {
    size_t start = rest.find_first_not_of(kSpace);
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    size_t end = rest.find_first_of(kSpace);
    macs_->emplace(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
}

bool SetupPhones::Admit(const std::string& mac) {
  std::lock_guard lock(mu_);
  if (!macs_) LoadLocked();
  if (macs_->contains(mac)) return true;
  if (macs_->size() >= kLimit) return false;
  macs_->insert(mac);
  if (!path_.empty()) {
    std::string text;
    for (const std::string& m : *macs_) {
      if (!text.empty()) text += '\n';
      text += m;
    }
    (void)WriteFileAtomic(path_, text, files_, 0600);
  }
  return true;
}

}  // namespace kavro::web
