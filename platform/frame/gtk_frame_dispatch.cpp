#include "platform/frame/gtk_frame_dispatch.h"

#include <glib.h>

#include <condition_variable>
#include <memory>

namespace platform::gtk {

struct MainThreadDispatcher::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;
};

namespace {

enum class JobState { Pending, Running, Done, Dropped };

struct Job {
  std::function<void()> fn;
  JobState state = JobState::Pending;
};

// What one idle source owns: the job (shared with a waiter, if any) and the dispatcher's state.
struct Posted {
  std::shared_ptr<Job> job;
  std::shared_ptr<MainThreadDispatcher::Shared> shared;
};

}  // namespace

// Runs on the main thread from the idle source.
static gboolean run_posted(gpointer data) {
  auto* p = static_cast<Posted*>(data);
  {
    std::lock_guard lock(p->shared->mutex);
    if (p->shared->closed || p->job->state != JobState::Pending) return G_SOURCE_REMOVE;
    p->job->state = JobState::Running;
  }
  p->job->fn();
  {
    std::lock_guard lock(p->shared->mutex);
    p->job->state = JobState::Done;
    // The work may hold the caller's references: drop it before the caller is woken.
    p->job->fn = nullptr;
  }
  p->shared->changed.notify_all();
  return G_SOURCE_REMOVE;
}

static void free_posted(gpointer data) { delete static_cast<Posted*>(data); }

MainThreadDispatcher::MainThreadDispatcher()
    : main_(std::this_thread::get_id()), shared_(std::make_shared<Shared>()) {}

bool MainThreadDispatcher::post(std::function<void()> fn) {
  auto job = std::make_shared<Job>();
  job->fn = std::move(fn);
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed) return false;
  }
  // High idle priority: before redraws, so a queued script or tray change is not held back by
  // painting. Sources of one priority run in the order they were added.
  g_idle_add_full(G_PRIORITY_HIGH_IDLE, run_posted, new Posted{job, shared_}, free_posted);
  return true;
}

bool MainThreadDispatcher::post_and_wait(std::function<void()> fn) {
  if (is_main_thread()) {
    if (closed()) return false;
    fn();
    return true;
  }
  auto job = std::make_shared<Job>();
  job->fn = std::move(fn);
  std::unique_lock lock(shared_->mutex);
  if (shared_->closed) return false;
  g_idle_add_full(G_PRIORITY_HIGH_IDLE, run_posted, new Posted{job, shared_}, free_posted);
  shared_->changed.wait(lock, [&] {
    return job->state == JobState::Done || (shared_->closed && job->state == JobState::Pending);
  });
  if (job->state == JobState::Done) return true;
  job->state = JobState::Dropped;
  job->fn = nullptr;
  return false;
}

void MainThreadDispatcher::close() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
  }
  shared_->changed.notify_all();
}

bool MainThreadDispatcher::closed() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->closed;
}

}  // namespace platform::gtk
