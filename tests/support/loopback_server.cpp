/*
 * Gives network tests real peers on the local machine: a scripted HTTP(S) server, a server that
 * sends canned bytes, a listening socket that is left alone, and node processes, with throwaway
 * certificates for the TLS ones. A CA signs leaf certificates that are either handed to the
 * in-process server or written to temporary files for node. Connection threads share handlers,
 * recorded requests and the stall flag with the test under one mutex, and a condition variable
 * announces changes. Destructors must wake or signal whatever may be blocked before they join a
 * thread or wait for a process.
 */
#include "tests/support/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <tuple>

namespace nimbrel::testing {

namespace {

// Turns a failed step into an exception, so that a constructor never leaves a half-built server
// behind for the test to use.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("loopback server: ") + what);
}

// --- certificates ---

std::shared_ptr<EVP_PKEY> NewKey() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  Check(key != nullptr, "EC key generation failed");
  return {key, EVP_PKEY_free};
}

// `value` is in OpenSSL's configuration syntax, such as "critical,CA:FALSE". X509_add_ext stores a
// copy, so `ext` is freed here on both outcomes, before Check can throw.
void AddExtension(X509* cert, X509V3_CTX* v3, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, v3, nid, value);
  Check(ext != nullptr, "bad certificate extension");
  bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  Check(added, "cannot add certificate extension");
}

// A certificate for `key` named `commonName` (or, when given, whose subject is `organisation`
// alone), signed by `issuer` (self-signed when null).
std::shared_ptr<X509> NewCert(EVP_PKEY* key, const std::string& commonName,
                              const Credentials* issuer, bool ca,
                              const std::vector<std::string>& names, bool altNames = true,
                              const std::string& organisation = {}) {
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  Check(cert != nullptr, "X509_new failed");
  X509* x = cert.get();
  unsigned char serial[8];
  Check(RAND_bytes(serial, sizeof serial) == 1, "RAND_bytes failed");
  // Clearing the top bit keeps the DER form of the serial within eight bytes: a first byte of 0xff
  // becomes 0x7f, whereas 0x80 or more would need a zero byte in front to stay positive.
  serial[0] &= 0x7f;
  std::shared_ptr<BIGNUM> bn(BN_bin2bn(serial, sizeof serial, nullptr), BN_free);
  Check(bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x)) != nullptr, "serial");
  Check(X509_set_version(x, X509_VERSION_3) == 1, "version");
  // The validity runs from an hour ago, which tolerates a slightly different clock, to 172800
  // seconds (two days) from now.
  Check(X509_gmtime_adj(X509_getm_notBefore(x), -3600) != nullptr, "notBefore");
  Check(X509_gmtime_adj(X509_getm_notAfter(x), 2L * 86400) != nullptr, "notAfter");
  Check(X509_set_pubkey(x, key) == 1, "public key");
  X509_NAME* subject = X509_get_subject_name(x);
  // With an organisation the subject has an O entry and no CN, so host names can then appear only
  // in the alternative names.
  const bool named = organisation.empty();
  const std::string& entry = named ? commonName : organisation;
  Check(X509_NAME_add_entry_by_txt(subject, named ? "CN" : "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(entry.c_str()), -1, -1,
                                   0) == 1,
        "subject");
  // A self-signed certificate is its own issuer. Its subject must already be filled in here,
  // because the issuer name is copied from it.
  X509* issuerCert = issuer ? issuer->cert.get() : x;
  EVP_PKEY* issuerKey = issuer ? issuer->key.get() : key;
  Check(X509_set_issuer_name(x, X509_get_subject_name(issuerCert)) == 1, "issuer");

  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The context tells the extension code which certificates to derive identifiers from: "hash"
  // digests the subject's public key, set above, and "keyid:always" copies the issuer's key
  // identifier. The latter works for leaves because a CA made here gets its own identifier first.
  X509V3_set_ctx(&v3, issuerCert, x, nullptr, nullptr, 0);
  AddExtension(x, &v3, NID_subject_key_identifier, "hash");
  if (ca) {
    AddExtension(x, &v3, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(x, &v3, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(x, &v3, NID_authority_key_identifier, "keyid:always");
    AddExtension(x, &v3, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(x, &v3, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExtension(x, &v3, NID_ext_key_usage, "serverAuth");
    std::string san;
    for (const std::string& name : names) {
      unsigned char addr[16];
      bool ip = inet_pton(AF_INET, name.c_str(), addr) == 1 ||
                inet_pton(AF_INET6, name.c_str(), addr) == 1;
      if (!san.empty()) san += ',';
      san += (ip ? "IP:" : "DNS:") + name;
    }
    if (altNames && !san.empty()) AddExtension(x, &v3, NID_subject_alt_name, san.c_str());
  }
  // Signing comes last because the signature covers every field and extension set above. X509_sign
  // returns the signature's size, hence the test for more than zero.
  Check(X509_sign(x, issuerKey, EVP_sha256()) > 0, "signing failed");
  return cert;
}

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the files would land in the root directory.
  return dir && *dir ? dir : "/tmp";
}

}  // namespace

// --- TestCa ---

TestCa::TestCa(const std::string& commonName) {
  ca_.key = NewKey();
  ca_.cert = NewCert(ca_.key.get(), commonName, nullptr, true, {});

  std::string path = TempDir() + "/nimbrel-test-ca-XXXXXX";
  // mkstemp replaces the X characters in place, so `path` holds the real name afterwards.
  int fd = mkstemp(path.data());
  Check(fd >= 0, "cannot create the CA file");
  std::string pem = certPem();
  bool written = write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
  close(fd);
  certFile_ = path;
  Check(written, "cannot write the CA file");
}

TestCa::~TestCa() {
  if (!certFile_.empty()) unlink(certFile_.c_str());
}

Credentials TestCa::Issue(const std::vector<std::string>& names, bool altNames,
                          const std::string& organisation) const {
  Credentials leaf;
  leaf.key = NewKey();
  // The first name doubles as the common name, or "server" when there is none. The other names
  // appear only as alternative names, and only while `altNames` is true.
  leaf.cert = NewCert(leaf.key.get(), names.empty() ? "server" : names.front(), &ca_, false, names,
                      altNames, organisation);
  return leaf;
}

std::string TestCa::certPem() const {
  std::shared_ptr<BIO> bio(BIO_new(BIO_s_mem()), BIO_free);
  Check(bio && PEM_write_bio_X509(bio.get(), ca_.cert.get()) == 1, "PEM encoding failed");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's own buffer, so the text is copied into the result before `bio` is
  // released.
  return {data, static_cast<std::size_t>(size)};
}

// --- LoopbackServer ---

LoopbackServer::LoopbackServer() : LoopbackServer(Options{}) {}

LoopbackServer::LoopbackServer(Options options) : options_(std::move(options)) {
  // Installed before the server starts, so Serve can rely on handlers_ never being empty.
  SetHandler(
      [](const RecordedRequest&, ServerResponse& res) { res.set_content("ok", "text/plain"); });
  auto serve = [this](const RecordedRequest& req, ServerResponse& res) { Serve(req, res); };
  if (!options_.https) {
    server_ = std::make_unique<HttpServer>(serve);
    return;
  }
  const TestCa* issuer = options_.issuer;
  if (issuer == nullptr) {
    // Without an issuer from the test, the server makes a CA of its own and keeps it, since the CA
    // file that caFile() names is deleted with it.
    ownCa_ = std::make_unique<TestCa>();
    issuer = ownCa_.get();
  }
  Credentials leaf = issuer->Issue(options_.certNames, options_.altNames);
  server_ = std::make_unique<HttpServer>(serve, leaf.cert.get(), leaf.key.get());
}

LoopbackServer::~LoopbackServer() {
  {
    std::lock_guard lock(mutex_);
    // Must precede server_->Stop(), which joins the connection threads: one held by Stall() would
    // wait in Serve forever unless this flag and the notification let it go.
    stopping_ = true;
  }
  changed_.notify_all();
  server_->Stop();
}

std::string LoopbackServer::Url(std::string_view path, std::string_view host) const {
  return std::string(options_.https ? "https://" : "http://") + std::string(host) + ":" +
         std::to_string(port()) + std::string(path);
}

const std::string& LoopbackServer::caFile() const {
  // The result is a reference, so the empty answer for a server with neither its own CA nor an
  // issuer needs an object that outlives the call.
  static const std::string none;
  if (ownCa_) return ownCa_->certFile();
  return options_.issuer ? options_.issuer->certFile() : none;
}

void LoopbackServer::SetHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  // Handlers are appended and the last one applies. Serve takes a shared pointer to it, so a call
  // in progress keeps its handler while a new one is set.
  handlers_.push_back(std::make_shared<const Handler>(std::move(handler)));
}

void LoopbackServer::Reply(int status, std::string body, std::string contentType) {
  SetHandler([status, body = std::move(body), contentType = std::move(contentType)](
                 const RecordedRequest&, ServerResponse& res) {
    res.status = status;
    res.set_content(body, contentType);
  });
}

void LoopbackServer::Stall() {
  std::lock_guard lock(mutex_);
  stalled_ = true;
}

void LoopbackServer::Release() {
  {
    std::lock_guard lock(mutex_);
    stalled_ = false;
  }
  changed_.notify_all();
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Counts every request since construction, not since the call, and returns false on timeout.
// Requests are counted before they are answered, so this also works while the server is stalled.
bool LoopbackServer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void LoopbackServer::Serve(const RecordedRequest& req, ServerResponse& res) {
  std::shared_ptr<const Handler> handler;
  {
    std::unique_lock lock(mutex_);
    // Recorded and announced before the stall, so that a test can stall the server, wait for the
    // request to arrive and act while it is still unanswered.
    requests_.push_back(req);
    changed_.notify_all();
    changed_.wait(lock, [&] { return !stalled_ || stopping_; });
    // Chosen after the wait: a handler set during a stall answers the requests that were held. It
    // runs outside the lock, so it may call requests() or SetHandler() and does not block other
    // connections.
    handler = handlers_.back();
  }
  (*handler)(req, res);
}

// --- RawLoopbackServer ---

namespace {

// Reads one request head and its Content-Length body; gives up after two idle seconds.
std::string ReadRequest(int fd) {
  std::string data;
  // npos means that the head is not complete yet; afterwards this is the total size of head and
  // body.
  std::size_t want = std::string::npos;
  char buf[4096];
  while (want == std::string::npos || data.size() < want) {
    pollfd p{fd, POLLIN, 0};
    // On a timeout, a closed connection or an error, the caller gets whatever has arrived,
    // possibly nothing.
    if (poll(&p, 1, 2000) <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    std::size_t end = data.find("\r\n\r\n");
    if (want == std::string::npos && end != std::string::npos) {
      std::size_t length = 0;
      // Skips the request line. For a request without fields this already lies past `end`, so the
      // loop does not run.
      std::size_t lineStart = data.find("\r\n") + 2;
      while (lineStart < end) {
        std::size_t lineEnd = data.find("\r\n", lineStart);
        std::string_view line(data.data() + lineStart, lineEnd - lineStart);
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && EqualFold(line.substr(0, colon), "Content-Length")) {
          length = std::strtoul(std::string(line.substr(colon + 1)).c_str(), nullptr, 10);
        }
        lineStart = lineEnd + 2;
      }
      // The head's blank line takes four bytes: with `end` at 60 and a Content-Length of 5,
      // reading goes on until 69 bytes are there. Without that field the body counts as empty.
      want = end + 4 + length;
    }
  }
  return data;
}

}  // namespace

RawLoopbackServer::RawLoopbackServer(std::string reply)
    : RawLoopbackServer(std::vector<std::string>{std::move(reply)}) {}

RawLoopbackServer::RawLoopbackServer(std::vector<std::string> replies)
    : replies_(std::move(replies)) {
  // Run computes replies_.size() - 1, which would wrap around for an empty list.
  Check(!replies_.empty(), "no reply to send");
  std::tie(listenFd_, port_) = ListenOnLoopback();
  Check(pipe(wakeFds_) == 0, "pipe failed");
  // Started last, because Run uses the listening socket and the wake pipe at once.
  thread_ = std::thread([this] { Run(); });
}

RawLoopbackServer::~RawLoopbackServer() {
  char byte = 0;
  (void)!write(wakeFds_[1], &byte, 1);
  thread_.join();
  close(listenFd_);
  close(wakeFds_[0]);
  close(wakeFds_[1]);
}

std::string RawLoopbackServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> RawLoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Serves one connection at a time, with one request and one reply on each, so a slow client delays
// the next.
void RawLoopbackServer::Run() {
  for (;;) {
    int fd = AcceptUnlessWoken(listenFd_, wakeFds_[0]);
    if (fd < 0) return;
    std::string request = ReadRequest(fd);
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex_);
      // The last reply repeats: with three replies, connections get numbers 0, 1, 2, 2 and so on.
      // The index is taken before the request is stored, and a connection that sent nothing uses
      // up a reply too.
      index = std::min(requests_.size(), replies_.size() - 1);
      requests_.push_back(std::move(request));
    }
    const std::string& reply = replies_[index];
    std::size_t sent = 0;
    while (sent < reply.size()) {
      // send may take only part of the reply, hence the loop. MSG_NOSIGNAL turns a client that has
      // gone away into an error instead of a SIGPIPE that would end the test program.
      ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    close(fd);
  }
}

// --- SilentListener ---

SilentListener::SilentListener() { std::tie(fd_, port_) = ListenOnLoopback(); }

SilentListener::~SilentListener() { close(fd_); }

// --- CertFiles, NodeServer, Http2Server ---

namespace {

// Writes `pem` to a new temporary file and returns its path.
std::string WriteTempFile(const std::string& pem, const char* stem) {
  std::string path = TempDir() + "/" + stem + "-XXXXXX";
  int fd = mkstemp(path.data());
  Check(fd >= 0, "cannot create a temporary file");
  bool written = write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
  close(fd);
  Check(written, "cannot write a temporary file");
  return path;
}

// `write` puts one object into the BIO it is given and returns 1 on success, as OpenSSL's PEM
// writers do; this lets certificates and keys share the buffer handling.
template <class Write>
std::string Pem(Write write) {
  std::shared_ptr<BIO> bio(BIO_new(BIO_s_mem()), BIO_free);
  Check(bio && write(bio.get()) == 1, "PEM encoding failed");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return {data, static_cast<std::size_t>(size)};
}

}  // namespace

CertFiles::CertFiles(const TestCa& ca, const std::string& organisation) {
  Credentials leaf = ca.Issue({"127.0.0.1", "localhost"}, true, organisation);
  certFile_ = WriteTempFile(Pem([&](BIO* b) { return PEM_write_bio_X509(b, leaf.cert.get()); }),
                            "nimbrel-node-cert");
  // No cipher is given, so the key is written unencrypted and node can read it without a
  // passphrase.
  keyFile_ = WriteTempFile(Pem([&](BIO* b) {
                             return PEM_write_bio_PrivateKey(b, leaf.key.get(), nullptr, nullptr, 0,
                                                             nullptr, nullptr);
                           }),
                           "nimbrel-node-key");
}

CertFiles::~CertFiles() {
  unlink(certFile_.c_str());
  unlink(keyFile_.c_str());
}

NodeServer::NodeServer(std::string_view script, std::vector<std::string> args) {
  int in[2];
  int out[2];
  // Close-on-exec, so that a server started later holds no end of this one's pipes open.
  Check(pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0, "pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not inherit close-on-exec, so the child keeps its ends of the pipes
  // as standard input and output only.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string path = std::string(NIMBREL_SOURCE_DIR) + "/tests/support/" + std::string(script);
  std::string node = "node";
  // These pointers refer to the local strings, which must stay unchanged until the spawn call
  // returns.
  std::vector<char*> argv{node.data(), path.data()};
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  // With the parent's copy closed, a child that exits early shows up as end of file below instead
  // of a ten-second wait.
  close(out[1]);
  // Kept open for the life of the server: closing it is how Stop tells the script to exit.
  stdinFd_ = in[1];
  pid_ = rc == 0 ? pid : -1;
  std::string line;
  char c = 0;
  // The script's first line is its port, read byte by byte. Reading ends at a newline, end of
  // file, ten seconds without a byte, or 16 characters. "43127" gives port 43127; an empty line
  // gives 0, which counts as a failed start.
  while (pid_ > 0 && line.size() < 16) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0 || read(out[0], &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  close(out[0]);
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) {
    // A constructor that throws gets no destructor call, so the pipe and the child are dealt with
    // here.
    Stop();
    throw std::runtime_error("node server " + std::string(script) +
                             ": did not start (are node and the sandbox's npm packages, from "
                             "npm ci in sandbox/, installed?)");
  }
}

NodeServer::~NodeServer() { Stop(); }

void NodeServer::Kill() {
  // SIGKILL also ends a paused process; Stop then closes the pipe and reaps the child.
  if (pid_ > 0) kill(pid_, SIGKILL);
  Stop();
}

void NodeServer::Pause() {
  if (pid_ > 0 && kill(pid_, SIGSTOP) == 0) paused_ = true;
}

void NodeServer::Resume() {
  if (pid_ > 0 && paused_) kill(pid_, SIGCONT);
  paused_ = false;
}

// Can be called repeatedly, as happens when the destructor follows Kill(): each step checks its
// descriptor or process and then marks it as gone. Resetting pid_ also keeps later signals from
// reaching an unrelated process that was given the same number. The wait has no time limit and
// relies on the script exiting once its input closes.
void NodeServer::Stop() {
  Resume();  // a stopped process would not see its input close
  if (stdinFd_ >= 0) close(stdinFd_);
  stdinFd_ = -1;
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

namespace {

std::vector<std::string> Joined(std::vector<std::string> first, std::vector<std::string> then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

}  // namespace

Http2Server::Http2Server(const TestCa& ca, std::vector<std::string> modes,
                         const std::string& organisation)
    : files_(ca, organisation),
      node_("h2_server.js", Joined({files_.certFile(), files_.keyFile()}, std::move(modes))) {}

std::string Http2Server::Url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(node_.port()) + std::string(path);
}

// --- ScopedEnv ---

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change, since setenv may invalidate the pointer from getenv. An unset
  // variable leaves old_ empty, which differs from one set to "", so the destructor restores
  // either state exactly.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace nimbrel::testing
