#include "platform/procscan/procscan.h"

namespace platform {

void FakeProcessSource::add(int pid, std::string image, bool wine, std::vector<std::string> mapped) {
  std::lock_guard lock(mutex_);
  processes_.push_back(Process{ProcessImage{.pid = pid, .image = std::move(image), .wine = wine}, std::move(mapped)});
}

int FakeProcessSource::snapshots() const {
  std::lock_guard lock(mutex_);
  return snapshots_;
}

std::vector<int> FakeProcessSource::mappings_asked() const {
  std::lock_guard lock(mutex_);
  return mappings_asked_;
}

std::vector<ProcessImage> FakeProcessSource::snapshot() const {
  std::lock_guard lock(mutex_);
  ++snapshots_;
  std::vector<ProcessImage> out;
  for (const auto& p : processes_) out.push_back(p.image);
  return out;
}

std::vector<std::string> FakeProcessSource::mapped_files(int pid) const {
  std::lock_guard lock(mutex_);
  mappings_asked_.push_back(pid);
  for (const auto& p : processes_)
    if (p.image.pid == pid) return p.mapped;
  return {};
}

}  // namespace platform
