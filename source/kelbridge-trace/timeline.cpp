#include "timeline.h"

#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstdio>

#include "host_text.h"

namespace kelbridge::trace_tool {

namespace {

// Events are written out in batches of about this many bytes.
constexpr std::size_t kBatch = 256 * 1024;
// Calls are handed to the writing thread this many at a time, so that it
// makes their events while the lines after them are drained.
constexpr std::size_t kHandedAtOnce = 256;
// While calls come in a stream (kHandedAtOnce at a time), neither thread
// sleeps between them: the writing thread looks for more, and the drain
// for their events written, for this long before it sleeps, so that
// neither waits for the other to wake (which takes longer than writing
// the events).  Calls that come a few at a time are slept on.
constexpr std::chrono::microseconds kLook{50};
// A timeline whose writing stalls (a file system that hangs, a reader that
// does not read) holds FILE up for this long at most.
constexpr std::chrono::milliseconds kLongestWait{20};

// Looks at `done` until it holds, for kLook at most; whether it held.
template <typename Done>
bool LookFor(const Done& done) {
  for (auto until = std::chrono::steady_clock::now() + kLook; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::yield();
  }
  return done();
}

// Nanoseconds as microseconds with three decimals, the trace event
// format's unit.
void AppendMicroseconds(std::string& out, std::uint64_t nanoseconds) {
  char text[32];
  char* end = std::to_chars(text, text + sizeof text, nanoseconds / 1000u).ptr;
  const unsigned rest = static_cast<unsigned>(nanoseconds % 1000u);
  *end++ = '.';
  *end++ = static_cast<char>('0' + rest / 100);
  *end++ = static_cast<char>('0' + rest / 10 % 10);
  *end++ = static_cast<char>('0' + rest % 10);
  out.append(text, end);
}

std::string Calls(std::uint64_t count) { return std::to_string(count) + (count == 1 ? " call" : " calls"); }

}  // namespace

// The timeline is the trace event format's array form, each event
// followed by a comma and written as the lines come in: a tool killed
// mid-run leaves a file that viewers open as it stands (the closing
// bracket is optional there), with every call that FILE holds while
// the timeline keeps up.
TimelineWriter::TimelineWriter(std::unique_ptr<LineOutput> output, std::uint64_t warn_bytes)
    : text_("[\n"), output_(std::move(output)), warn_bytes_(warn_bytes) {
  added_.reserve(kHandedAtOnce);
  events_.reserve(kBatch + 4096);
  thread_ = std::thread([this] { Run(); });
}

TimelineWriter::~TimelineWriter() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  more_.notify_one();
  thread_.join();
}

// The process's track is named as soon as it is known, so that a cut
// timeline names it too.
void TimelineWriter::SetProcess(unsigned long pid, const std::string& command) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pid_ = pid;
  }
  text_ += "{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":" + std::to_string(pid) +
           ",\"tid\":0,\"args\":{\"name\":\"" +
           JsonText(command.empty() ? "process " + std::to_string(pid) : std::to_string(pid) + " " + command) +
           "\"}},\n";
}

const std::string* TimelineWriter::Export(std::string_view name) {
  names_.push_back("{\"name\":\"" + JsonText(name) + "\",\"cat\":\"kelbridge\",\"ph\":\"X\",\"ts\":");
  return &names_.back();
}

void TimelineWriter::Add(const std::string* export_text, std::uint64_t thread, std::uint64_t start,
                         std::uint64_t duration) {
  if (taken_ >= kMaxEvents) {
    ++past_max_;
    return;
  }
  // A full backlog is never waited for: the drain would fall behind the
  // host, and FILE lose lines for the timeline's sake.  What the writing
  // thread has written is looked at only once the room known is used up.
  if (room_ == 0) room_ = kMaxBacklog - (handed_ + added_.size() - written_.load(std::memory_order_relaxed));
  if (room_ == 0) {
    ++behind_;
    return;
  }
  --room_;
  ++taken_;
  added_.push_back({export_text, thread, start, duration});
  if (added_.size() >= kHandedAtOnce) HandOver();
}

bool TimelineWriter::HandOver() {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queued_.insert(queued_.end(), added_.begin(), added_.end());
    head_ += text_;
    wake = asleep_;
  }
  handed_ += added_.size();
  added_.clear();
  text_.clear();
  offered_.store(handed_, std::memory_order_release);
  if (wake) more_.notify_one();
  return wake;
}

// The timeline is begun at the first Flush, once the tool collects.
void TimelineWriter::Flush() {
  const bool woken = (!added_.empty() || !text_.empty()) && HandOver();
  const std::uint64_t written = written_.load(std::memory_order_acquire);
  if (written == handed_ || handed_ - written > kWaitedBacklog) return;
  auto all_written = [this] { return written_.load(std::memory_order_acquire) >= handed_; };
  if (!woken && LookFor(all_written)) return;
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait_for(lock, kLongestWait, all_written);
}

// The writing thread: whatever is queued, written in order, the closing
// label after the last call.
void TimelineWriter::Run() {
  std::vector<Call> calls;
  std::string head;
  auto ready = [this] { return stopping_ || finishing_ || !queued_.empty() || !head_.empty(); };
  bool stream = false;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!ready() && stream) {
      lock.unlock();
      const std::uint64_t written = written_.load(std::memory_order_relaxed);
      LookFor([&] { return offered_.load(std::memory_order_acquire) != written; });
      lock.lock();
    }
    if (!ready()) {
      asleep_ = true;
      more_.wait(lock, ready);
      asleep_ = false;
    }
    if (stopping_) return;
    calls.swap(queued_);
    stream = calls.size() >= kHandedAtOnce;
    head.swap(head_);
    event_pid_ = pid_;
    const bool last = finishing_;
    lock.unlock();
    events_ += head;
    head.clear();
    // A call counts as written once the batch that holds it is.
    std::uint64_t written = written_.load(std::memory_order_relaxed);
    for (const Call& call : calls) {
      Format(call);
      ++written;
      if (events_.size() >= kBatch) {
        Write();
        written_.store(written, std::memory_order_release);
      }
    }
    calls.clear();
    // A label of the process closes the array, so that the last event
    // needs no comma after it.
    if (last) {
      events_ += "{\"name\":\"process_labels\",\"ph\":\"M\",\"pid\":" + std::to_string(event_pid_) +
                 ",\"tid\":0,\"args\":{\"labels\":\"traced by kelbridge-trace" + labels_ + "\"}}\n]\n";
    }
    Write();
    written_.store(written, std::memory_order_release);
    lock.lock();
    done_.notify_all();
    if (last) return;
  }
}

// Each event is its export's text, two numbers and its thread's text,
// each text made once.
void TimelineWriter::Format(const Call& call) {
  const std::string& thread_text = ThreadText(call.thread);
  events_ += *call.name;
  AppendMicroseconds(events_, call.start);
  events_ += ",\"dur\":";
  AppendMicroseconds(events_, call.duration);
  events_ += thread_text;
}

// A thread's track is named before its first event.
const std::string& TimelineWriter::ThreadText(std::uint64_t thread) {
  if (thread == last_thread_) return *last_text_;
  auto [text, first] = thread_text_.try_emplace(thread);
  if (first) {
    text->second = ",\"pid\":" + std::to_string(event_pid_) + ",\"tid\":" + std::to_string(thread) + "},\n";
    events_ += "{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":" + std::to_string(event_pid_) +
               ",\"tid\":" + std::to_string(thread) + ",\"args\":{\"name\":\"thread " + std::to_string(thread) +
               (thread == event_pid_ ? " (main)" : "") + "\"}},\n";
  }
  last_thread_ = thread;
  last_text_ = &text->second;
  return text->second;
}

void TimelineWriter::Write() {
  if (events_.empty() || !fault_.empty()) {
    events_.clear();
    return;
  }
  std::string cause;
  if (output_->Write(events_, &cause) != events_.size()) fault_ = cause;
  const bool was_under = bytes_ <= warn_bytes_;
  bytes_ += events_.size();
  events_.clear();
  if (was_under && bytes_ > warn_bytes_) {
    std::fprintf(stderr, "kelbridge-trace: the timeline %s is past %" PRIu64 " MiB (--timeline-warn), and grows on\n",
                 output_->Name().c_str(), warn_bytes_ >> 20);
  }
}

std::string TimelineWriter::Finish(const std::string& label) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queued_.insert(queued_.end(), added_.begin(), added_.end());
    head_ += text_;
    labels_ = label;
    if (past_max_ > 0) labels_ += "; past the first " + std::to_string(kMaxEvents) + " calls, left out: " + Calls(past_max_);
    if (behind_ > 0) labels_ += "; fell behind the lines, left out: " + Calls(behind_);
    finishing_ = true;
  }
  added_.clear();
  more_.notify_one();
  thread_.join();
  const std::string timeline = "the timeline " + output_->Name();
  if (!fault_.empty()) return timeline + " is not whole: " + fault_;
  std::string said;
  if (past_max_ > 0) {
    said = timeline + " holds the first " + std::to_string(kMaxEvents) + " calls; " + std::to_string(past_max_) +
           " later ones are left out of it";
  }
  if (behind_ > 0) {
    said += (said.empty() ? "" : "; ") + timeline + " fell behind the lines: " + Calls(behind_) +
            (behind_ == 1 ? " is" : " are") + " left out of it";
  }
  return said;
}

}  // namespace kelbridge::trace_tool
