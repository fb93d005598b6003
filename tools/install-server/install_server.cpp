/*
 * Runs the installation conversation of each machine as a state machine that touches no socket.
 * handleDatagram filters a datagram, finds or makes the sender's Machine, and hands a broadcast to
 * startConversation and the next request in sequence to answer, which gets file data from
 * serveRetrieve. Both write the body straight into lastReply; reply adds the header, and queue
 * copies the result into a slot, from which sendDue or takeDue takes it when due. Simulated loss,
 * duplication and delay draw on the machine's own random stream. The caller supplies the clock and
 * must also call tick, which alone notices machines that went quiet.
 */
#include "install_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/eintr.h"

namespace qv {

namespace {

constexpr uint64_t kMicrosPerSecond = 1000000;

// Each step can be undone, so different inputs never give the same result, while inputs as close
// as broadcast numbers 1 and 2 end up far apart.
uint64_t splitMix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

uint64_t addressValue(const HwAddress& a) {
  uint64_t v = 0;
  for (uint8_t b : a) v = v << 8 | b;
  return v;
}

// Writes text at body (the reply buffer has room for any answer text); its length.
size_t putText(uint8_t* body, std::string_view text) {
  // Longer text is cut to fit, and no terminating zero is written; the returned length is what
  // counts.
  size_t n = std::min(text.size(), kMaxBodyLength);
  std::memcpy(body, text.data(), n);
  return n;
}

// The heap order of the send queue: the earliest due on top, then the first queued.
template <typename Q>
bool later(const Q& a, const Q& b) {
  // The standard heap functions keep the largest element on top, so the comparison is turned
  // round. The order number breaks ties, so datagrams due at the same microsecond leave in the
  // order they were queued.
  return a.due != b.due ? a.due > b.due : a.order > b.order;
}

// The lines of a request body up to its terminating zero byte, if any.
std::vector<std::string> bodyLines(const uint8_t* body, size_t length) {
  std::string_view text(reinterpret_cast<const char*>(body), length);
  text = text.substr(0, text.find('\0'));
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A line the client left out reads as empty, so callers need no count check.
std::string line(const std::vector<std::string>& lines, size_t n) { return n < lines.size() ? lines[n] : ""; }

}  // namespace

InstallServer::InstallServer(const ServerSettings& settings, std::vector<HwAddress> interfaceAddresses, ServerLog& log)
    : settings_(settings), interfaceAddresses_(std::move(interfaceAddresses)), log_(log) {}

// A draw moves the machine's fault stream on, so adding, removing or reordering calls changes the
// faults that a given seed produces.
double InstallServer::uniform(Machine& m) { return std::uniform_real_distribution<double>(0, 1)(m.faults); }

void InstallServer::handleDatagram(size_t interface, const uint8_t* data, size_t length, uint64_t now,
                                   uint64_t wall) {
  // The length is checked before the header is read from the data.
  if (interface >= interfaceAddresses_.size() || length < kHeaderSize || length > kPacketSize) return;
  PacketHeader h = readPacketHeader(data);
  // Four bytes is the length of a request's tag, which the comparisons below and answer read
  // without checking again.
  if (h.bodyLength != length - kHeaderSize || h.bodyLength < 4 || isZeroHwAddress(h.sender)) return;
  // Our own broadcasts come back; so do those of our other interfaces on the same segment.
  if (std::find(interfaceAddresses_.begin(), interfaceAddresses_.end(), h.sender) != interfaceAddresses_.end())
    return;
  bool broadcast = isZeroHwAddress(h.receiver);
  if (!broadcast && h.receiver != interfaceAddresses_[interface]) return;  // for another server
  const uint8_t* body = data + kHeaderSize;

  if (broadcast) {
    bool drivers = bodyBeginsWith(data, "DRVR");
    if (!drivers && !bodyBeginsWith(data, "DSCV")) return;
    if (!planFor(settings_, h.sender)) {
      // insert reports whether the address is new, so a machine that keeps searching is logged
      // once. When the set is full, further unknown machines are dropped without a log line.
      if (ignored_.size() < kMaxMachines && ignored_.insert(h.sender).second)
        log_.event(h.sender, "ignored", {textField("reason", "not in the settings file")}, wall);
      return;
    }
    auto it = machines_.find(h.sender);
    if (it == machines_.end()) {
      if (machines_.size() >= kMaxMachines) return;
      it = machines_.emplace(h.sender, Machine{}).first;
      it->second.address = h.sender;
    }
    Machine& m = it->second;
    // Each broadcast starts its own fault stream, so a conversation's faults
    // depend only on its own requests.
    m.faults.seed(splitMix(settings_.seed ^ splitMix(addressValue(m.address)) ^ splitMix(++m.broadcasts)));
    // One draw decides whether this exchange loses a packet and a second which one: with a drop
    // rate of 0.2, about 0.1 of requests and 0.1 of replies go missing. A lost reply is still
    // built and recorded, so the client's retransmission can be answered from it.
    bool lost = settings_.dropRate > 0 && uniform(m) < settings_.dropRate;
    bool requestLost = lost && uniform(m) < 0.5;
    // Set even when the request counts as lost; a new machine still at its initial 0 could be
    // forgotten by the next tick.
    m.lastRequest = now;
    if (requestLost) return;
    startConversation(m, interface, body, h.bodyLength, drivers, now, wall, lost);
    return;
  }

  auto it = machines_.find(h.sender);
  if (it == machines_.end()) return;
  Machine& m = it->second;
  // After a stop or a refused search the kind is None, so the machine gets no answer until it
  // broadcasts again.
  if (m.kind == Kind::None || m.interface != interface) return;
  bool lost = settings_.dropRate > 0 && uniform(m) < settings_.dropRate;
  bool requestLost = lost && uniform(m) < 0.5;
  if (requestLost) return;
  if (h.seq == m.lastClientSeq) {
    // A retransmission: our reply was lost or late. Resend it, never advance.
    m.lastRequest = now;
    // The stored packet goes out with its old seq and ack, and serveRetrieve is not called, so the
    // file position stays put.
    if (m.lastReplyLength) queue(m, now, lost);
    return;
  }
  // The cast makes the numbering wrap: after 65535 comes 0, whereas the plain int sum 65536 would
  // match no 16-bit seq.
  if (h.seq != static_cast<uint16_t>(m.lastClientSeq + 1)) return;  // stale
  answer(m, h, data, now, wall, lost);
}

void InstallServer::startConversation(Machine& m, size_t interface, const uint8_t* body, size_t bodyLength,
                                      bool drivers, uint64_t now, uint64_t wall, bool dropReply) {
  // Must come before the resets below, because stop logs bytesSent and relies on ended to count
  // the installation once.
  if (m.kind == Kind::Install && m.started && !m.ended) stop(m, "searched for a server again", wall);
  closeCurrent(m);
  m.interface = interface;
  // Stays None until an offer is certain, so the early return for a missing driver file leaves no
  // conversation open.
  m.kind = Kind::None;
  m.lastClientSeq = 0;
  // reply increments before use, so the first answer carries seq 1.
  m.serverSeq = 0;
  m.lastReplyLength = 0;
  m.files.clear();
  m.nextFile = 0;
  m.started = false;
  m.ended = false;
  m.bytesSent = 0;
  m.conversationStart = now;
  m.conversationWall = wall;
  m.progress = MachineProgress{};

  std::vector<std::string> lines = bodyLines(body, bodyLength);
  uint8_t* answerBody = m.lastReply.data() + kHeaderSize;
  size_t answerLength = 0;
  if (drivers) {
    std::string release = line(lines, 1);
    const ServedFile* file = driversFor(settings_, release);
    if (!file) {
      refuse(m, "no drivers for release " + printableText(release), wall);
      return;
    }
    m.kind = Kind::Drivers;
    m.files = {file};
    answerLength = putText(answerBody, "OFDR\n");
    log_.event(m.address, "drivers",
               {textField("release", printableText(release)), textField("file", file->name)}, wall);
    m.progress.phase = "drivers";
  } else {
    // Not null here: handleDatagram looked up the same address before calling.
    const MachinePlan* plan = planFor(settings_, m.address);
    m.kind = Kind::Install;
    // The list holds pointers into the plan, which must therefore stay in place while the
    // conversation lasts. The packages go first and the script last.
    for (const auto& f : plan->packages) m.files.push_back(&f);
    if (plan->script) m.files.push_back(&*plan->script);
    answerLength =
        putText(answerBody, "OFFR\n" + settings_.offerText + "\n" + (plan->keepConfig ? "keep" : "new") + "\n");
    // Lines A and B of the installer's search name its build and its cards.
    log_.event(m.address, "offer",
               {textField("label", printableText(line(lines, 3), 63)), textField("a", printableText(line(lines, 1))),
                textField("b", printableText(line(lines, 2))), textField("keep", plan->keepConfig ? "yes" : "no"),
                numberField("files", m.files.size())},
               wall);
    m.progress.phase = "offered";
  }
  // Once a search is answered, a later refusal for the same reason is logged again.
  m.lastRefusal.clear();
  // The client has forgotten its numbering: the answer is its server's packet 1, acknowledging nothing.
  reply(m, 0, answerLength, now, dropReply);
  showProgress(m);
}

// A request moves the conversation on only if it reaches the end of this method. Refusals and
// failed reads return earlier and leave lastClientSeq alone, so the same request sent again is not
// taken for a retransmission.
void InstallServer::answer(Machine& m, const PacketHeader& request, const uint8_t* data, uint64_t now,
                           uint64_t wall, bool dropReply) {
  uint8_t* answerBody = m.lastReply.data() + kHeaderSize;
  size_t answerLength = 0;
  if (bodyBeginsWith(data, "YACK")) {
    answerLength = putText(answerBody, "OKAY");
    if (m.kind == Kind::Install) log_.event(m.address, "accepted", {}, wall);
  } else if (bodyBeginsWith(data, "STRT")) {
    answerLength = putText(answerBody, "OKAY");
    // A further "STRT" with a new seq is answered too, but does not log the start twice.
    if (m.kind == Kind::Install && !m.started) {
      m.started = true;
      m.progress.phase = "installing";
      log_.event(m.address, "started", {}, wall);
    }
  } else if (bodyBeginsWith(data, "RETR")) {
    int served = serveRetrieve(m, answerBody, now, wall);
    if (served < 0) return;
    answerLength = static_cast<size_t>(served);
  } else if (bodyBeginsWith(data, "WTRM")) {
    answerLength = putText(answerBody, "TERM");
    // The ended flag keeps a repeated "WTRM" from counting the installation as finished twice.
    if (m.kind == Kind::Install && !m.ended) {
      m.ended = true;
      ++finished_;
      m.progress.phase = "finished";
      m.progress.file.clear();
      log_.event(m.address, "finished",
                 {numberField("bytes", m.bytesSent),
                  numberField("milliseconds", (now - m.conversationStart) / 1000)},
                 wall);
    }
  } else {
    std::string tag(reinterpret_cast<const char*>(data + kHeaderSize), 4);
    refuse(m, "unknown request " + printableText(tag), wall);
    return;
  }
  m.lastClientSeq = request.seq;
  m.lastRequest = now;
  reply(m, request.seq, answerLength, now, dropReply);
  showProgress(m);
}

// Successive calls walk through a file: one announces its name and size, the following ones return
// blocks, and an empty one closes it. With blocks of 1000, a file of 2500 bytes takes five calls:
// the announcement, then 1000, 1000, 500 and 0 bytes.
int InstallServer::serveRetrieve(Machine& m, uint8_t* body, uint64_t now, uint64_t wall) {
  if (!m.current) {
    if (m.nextFile >= m.files.size()) return static_cast<int>(putText(body, "DONE\n"));  // anything but "FILE" ends the list
    const ServedFile* f = m.files[m.nextFile];
    UniqueFd fd(retryOnEintr([&] { return ::open(f->path.c_str(), O_RDONLY | O_CLOEXEC); }));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > INT32_MAX) {
      stop(m, "could not open " + f->path + ": " + (fd ? "not a plain file under 2 GiB" : std::strerror(errno)), wall);
      return -1;
    }
    // Recorded only after the checks, so current is never set without an open file.
    m.current = f;
    m.currentFd = std::move(fd);
    m.offset = 0;
    m.readAheadStart = 0;
    m.readAheadLength = 0;
    m.fileStart = now;
    m.progress.file = f->name;
    m.progress.fileSize = static_cast<uint64_t>(st.st_size);
    m.progress.fileBytes = 0;
    size_t length = putText(body, "FILE\n" + f->name + "\n" + std::to_string(st.st_size) + "\n");
    log_.event(m.address, "file", {textField("name", f->name), numberField("size", m.progress.fileSize)}, wall);
    return static_cast<int>(length);
  }
  // The size is the one announced at opening, so bytes appended to the file later are not sent.
  uint64_t want = std::min<uint64_t>(settings_.blockSize, m.progress.fileSize - m.offset);
  if (want == 0) {
    log_.event(m.address, "file-done",
               {textField("name", m.current->name), numberField("bytes", m.offset),
                numberField("milliseconds", (now - m.fileStart) / 1000), rateField(m.offset, now - m.fileStart)},
               wall);
    closeCurrent(m);
    ++m.nextFile;
    return 0;  // the empty block ends the file
  }
  // With blocks of 1000, one read covers offsets 0 to 15999, and the block at 16000 causes the
  // next. A new file starts with a length of 0, which forces the first read.
  if (m.offset < m.readAheadStart || m.offset + want > m.readAheadStart + m.readAheadLength) {
    // The next blocks in one read; a file that became shorter shows when a
    // block is missing from what could be read.
    size_t chunk = static_cast<size_t>(
        std::min<uint64_t>(uint64_t{kReadAheadBlocks} * settings_.blockSize, m.progress.fileSize - m.offset));
    if (m.readAhead.size() < chunk) m.readAhead.resize(chunk);
    ssize_t got = retryOnEintr(
        [&] { return ::pread(m.currentFd.get(), m.readAhead.data(), chunk, static_cast<off_t>(m.offset)); });
    m.readAheadStart = m.offset;
    m.readAheadLength = got < 0 ? 0 : static_cast<size_t>(got);
    // The signed comparison catches a failed read (-1) as well as a short one. A read shorter than
    // the chunk that still holds this block is used, and a later block reads again.
    if (got < static_cast<ssize_t>(want)) {
      stop(m, "could not read " + m.current->path + ": " + (got < 0 ? std::strerror(errno) : "it became shorter"),
           wall);
      return -1;
    }
  }
  std::memcpy(body, m.readAhead.data() + (m.offset - m.readAheadStart), want);
  // Advanced at once, without waiting for an acknowledgement: a retransmission is served from
  // lastReply and never comes back here.
  m.offset += want;
  m.bytesSent += want;
  m.progress.fileBytes = m.offset;
  m.progress.totalBytes = m.bytesSent;
  return static_cast<int>(want);
}

// The body must already lie in lastReply behind the space for the header.
void InstallServer::reply(Machine& m, uint16_t ack, size_t length, uint64_t now, bool drop) {
  PacketHeader h;
  h.sender = interfaceAddresses_[m.interface];
  h.receiver = m.address;
  h.bodyLength = static_cast<uint16_t>(length);
  h.seq = static_cast<uint16_t>(++m.serverSeq);
  h.ack = ack;
  writePacketHeader(m.lastReply.data(), h);
  m.lastReplyLength = kHeaderSize + length;
  queue(m, now, drop);
}

// A dropped reply stays in lastReply with its seq used up, just as if the network had lost it.
void InstallServer::queue(Machine& m, uint64_t now, bool drop) {
  if (drop) return;
  // A rate of 0 makes no draw, so switching duplication off also changes the later numbers of the
  // stream.
  int copies = settings_.duplicateRate > 0 && uniform(m) < settings_.duplicateRate ? 2 : 1;
  for (int i = 0; i < copies; ++i) {
    // With delayMs at 20, a draw of 0.5 gives 10000 microseconds. Each copy draws its own delay,
    // so replies can overtake one another.
    uint64_t delay = settings_.delayMs ? static_cast<uint64_t>(uniform(m) * settings_.delayMs * 1000) : 0;
    size_t slot;
    if (freeSlots_.empty()) {
      slot = slots_.size();
      slots_.emplace_back();
    } else {
      slot = freeSlots_.back();
      freeSlots_.pop_back();
    }
    OutgoingDatagram& d = slots_[slot];
    d.interface = m.interface;
    d.dueMicros = now + delay;
    // Copied because the next reply overwrites lastReply while this one may still wait; assign
    // uses the slot's old storage where it is large enough.
    d.bytes.assign(m.lastReply.begin(), m.lastReply.begin() + static_cast<long>(m.lastReplyLength));
    queued_.push_back(Queued{d.dueMicros, queuedCount_++, slot});
    std::push_heap(queued_.begin(), queued_.end(), later<Queued>);
  }
}

// The slot leaves the heap but is not yet free: sendDue returns it to freeSlots_ only after the
// callback has read it.
bool InstallServer::popDue(uint64_t now, size_t& slot) {
  if (queued_.empty() || queued_.front().due > now) return false;
  std::pop_heap(queued_.begin(), queued_.end(), later<Queued>);
  slot = queued_.back().slot;
  queued_.pop_back();
  return true;
}

void InstallServer::stop(Machine& m, const std::string& reason, uint64_t wall) {
  closeCurrent(m);
  m.kind = Kind::None;
  // Without a stored reply, nothing is left to resend.
  m.lastReplyLength = 0;
  // A conversation that already finished keeps that result and is not counted as stopped as well.
  if (m.ended) return;
  m.ended = true;
  ++stopped_;
  m.progress.phase = "stopped";
  showProgress(m);
  log_.event(m.address, "stopped", {textField("reason", reason), numberField("bytes", m.bytesSent)}, wall);
}

void InstallServer::refuse(Machine& m, const std::string& reason, uint64_t wall) {
  if (reason == m.lastRefusal) return;  // once, not for every retransmission
  m.lastRefusal = reason;
  log_.event(m.address, "refused", {textField("reason", reason)}, wall);
}

// Swapping with an empty vector gives the memory back, which clear() would keep; with many
// machines this matters.
void InstallServer::closeCurrent(Machine& m) {
  m.currentFd.reset();
  m.current = nullptr;
  // Between files a machine holds no read-ahead.
  std::vector<uint8_t>().swap(m.readAhead);
  m.readAheadLength = 0;
}

void InstallServer::showProgress(Machine& m) { log_.progress(m.address, m.progress); }

// An installation that falls silent takes two ticks to disappear: the first stops it and keeps its
// state visible, and the next finds it no longer installing and erases it if it is still idle.
void InstallServer::tick(uint64_t now, uint64_t wall) {
  uint64_t idle = static_cast<uint64_t>(settings_.idleTimeoutSeconds) * kMicrosPerSecond;
  for (auto it = machines_.begin(); it != machines_.end();) {
    Machine& m = it->second;
    bool installing = m.kind == Kind::Install && m.started && !m.ended;
    // Unsigned arithmetic, so now must not lie before lastRequest, or the difference becomes huge
    // and the machine looks idle.
    if (now - m.lastRequest <= idle) {
      ++it;
    } else if (installing) {
      stop(m, "no request for " + std::to_string(settings_.idleTimeoutSeconds) + " s", wall);
      ++it;
    } else {
      // Replies already queued still go out, since their slots hold their own bytes and interface.
      it = machines_.erase(it);
    }
  }
}

std::vector<OutgoingDatagram> InstallServer::takeDue(uint64_t now) {
  std::vector<OutgoingDatagram> due;
  // The copy is needed because the slot is free for reuse when the callback returns.
  sendDue(now, [&](const OutgoingDatagram& d) { due.push_back(d); });
  return due;
}

std::vector<MachineState> InstallServer::machineStates(uint64_t now) const {
  std::vector<MachineState> states;
  for (const auto& [address, m] : machines_) {
    // No phase means no search has been answered yet, or the latest one was refused.
    if (m.progress.phase.empty()) continue;
    MachineState state;
    state.address = address;
    state.interface = m.interface;
    state.phase = m.progress.phase;
    // Taken from current rather than from progress, which still names the previous file after that
    // one is closed.
    state.file = m.current ? m.current->name : std::string();
    state.fileBytes = m.current ? m.offset : 0;
    state.fileSize = m.current ? m.progress.fileSize : 0;
    state.bytesSent = m.bytesSent;
    state.filesDone = m.nextFile;
    state.filesTotal = m.files.size();
    state.startedWall = m.conversationWall;
    // Guards against unsigned wrap when the caller's clock reading is older than the last request.
    state.idleMicros = now > m.lastRequest ? now - m.lastRequest : 0;
    states.push_back(std::move(state));
  }
  return states;
}

// The maximum stands for "never", so a caller can take the minimum with other deadlines without a
// special case.
uint64_t InstallServer::nextDue() const { return queued_.empty() ? UINT64_MAX : queued_.front().due; }

}  // namespace qv
