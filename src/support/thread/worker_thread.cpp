/*
 * Runs work on a POSIX thread and carries its outcome back through a State that owner and thread
 * both hold. start hands the thread its own reference, run stores what the work came to, and join
 * reads it once the thread has ended. A null state_ marks an owner with no thread, which is how
 * moving, joining and detaching prevent a second join.
 */
#include "support/thread/worker_thread.h"

#include <cstring>
#include <utility>

#include "support/thread/guarded.h"
#include "support/thread/malloc_arenas.h"

namespace kelvane {

const Sentinel kErrThreadStart("cannot start a thread");

// Shared by the owner and the thread, so that a detached thread still has
// its work to run and somewhere to leave the outcome.
struct WorkerThread::State {
  std::function<Status()> work;
  std::function<void(const Error&)> onFailure;
  Status outcome;
};

namespace {

// pthread attributes that destroy themselves.
class Attributes {
 public:
  Attributes() { ok_ = ::pthread_attr_init(&attr_) == 0; }
  ~Attributes() {
    if (ok_) ::pthread_attr_destroy(&attr_);
  }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;

  // Null makes pthread_create use the default attributes when initialisation failed.
  pthread_attr_t* get() { return ok_ ? &attr_ : nullptr; }

 private:
  pthread_attr_t attr_{};
  bool ok_ = false;
};

}  // namespace

void* WorkerThread::run(void* argument) {
  // The thread's own reference, handed over by start.
  const std::unique_ptr<std::shared_ptr<State>> held(static_cast<std::shared_ptr<State>*>(argument));
  State& state = **held;
  Status outcome = guarded(state.work);
  // Comes before the move below, which would take the error out of outcome.
  if (!outcome && state.onFailure) state.onFailure(outcome.error());
  state.outcome = std::move(outcome);
  return nullptr;
}

Result<WorkerThread> WorkerThread::start(std::function<Status()> work, WorkerOptions options) try {
  limitMallocArenas();
  auto state = std::make_shared<State>();
  state->work = std::move(work);
  state->onFailure = std::move(options.onFailure);

  Attributes attributes;
  // A size the system refuses keeps its default stack rather than no thread.
  if (attributes.get() != nullptr) ::pthread_attr_setstacksize(attributes.get(), options.stackSize);
  // pthread_create passes one raw pointer, so the reference travels in a heap cell: run frees it,
  // or start does when no thread was created.
  auto* handed = new std::shared_ptr<State>(state);
  pthread_t thread{};
  if (const int error = ::pthread_create(&thread, attributes.get(), run, handed); error != 0) {
    delete handed;
    return fail(Error(kErrThreadStart).detail(std::strerror(error)));
  }
  return WorkerThread(thread, std::move(state));
} catch (...) {
  // Reached when an allocation above throws, so that start still reports an error.
  return fail(currentException(kErrThreadStart.text()));
}

WorkerThread::WorkerThread(WorkerThread&& other) noexcept
    : thread_(other.thread_), state_(std::exchange(other.state_, nullptr)) {}

WorkerThread& WorkerThread::operator=(WorkerThread&& other) noexcept {
  if (this != &other) {
    // Waits for the old thread's work to end; overwriting its handle would leave it unjoined.
    if (joinable()) reap();
    thread_ = other.thread_;
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

WorkerThread::~WorkerThread() {
  if (joinable()) reap();
}

Status WorkerThread::join() {
  if (!joinable()) return fail("join a worker thread: there is no thread to join");
  ::pthread_join(thread_, nullptr);
  // Needs no lock: the join orders the thread's write before this read.
  Status outcome = std::move(state_->outcome);
  state_.reset();
  return outcome;
}

void WorkerThread::reap() {
  ::pthread_join(thread_, nullptr);
  state_.reset();
}

void WorkerThread::detach() {
  if (!joinable()) return;
  ::pthread_detach(thread_);
  // The thread's own reference keeps State alive until run returns.
  state_.reset();
}

}  // namespace kelvane
