#include "base/threads.hpp"

#include <pthread.h>

#include <cstring>
#include <optional>

namespace qw::base {
namespace {

struct Job {
  const std::function<void()>* body;
  std::string name;
  std::optional<WorkerFailure> failure;
};

void* trampoline(void* arg) {
  auto* job = static_cast<Job*>(arg);
  if (!job->name.empty()) pthread_setname_np(pthread_self(), job->name.c_str());
  try {
    (*job->body)();
  } catch (const std::exception& e) {
    job->failure = WorkerFailure{e.what()};
  } catch (...) {
    job->failure = WorkerFailure{"worker failed with an unknown exception"};
  }
  return nullptr;
}

}  // namespace

std::expected<void, WorkerFailure> run_with_stack(std::size_t stack_bytes, std::string_view name,
                                                   const std::function<void()>& body) {
  Job job{&body, std::string(name.substr(0, 15)), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, trampoline, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(WorkerFailure{std::string("cannot start thread: ") + std::strerror(rc)});
  pthread_join(thread, nullptr);
  if (job.failure) return std::unexpected(std::move(*job.failure));
  return {};
}

}  // namespace qw::base
