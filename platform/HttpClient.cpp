#include "platform/HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <new>
#include <string_view>

#include "platform/CaSettings.h"

namespace {

using TClock = std::chrono::steady_clock;

// Longest wait between two looks at the cancel check and the stall clock.
constexpr int PollIntervalMs = 100;

// curl_global_init is not for concurrent callers; a function-static runs it
// exactly once, before the first handle.
void InitLibrary() {
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (result != CURLE_OK)
    throw EHTTPClient(std::string("Cannot initialise the HTTP library: ") + curl_easy_strerror(result));
}

bool StartsWithNoCase(std::string_view text, const char* prefix) {
  for (size_t i = 0; prefix[i]; ++i)
    if (i >= text.size() || std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

std::string TrimBlanks(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

// A decimal number that fills `text` exactly, or -1.
int64_t Decimal(const std::string& text) {
  if (text.empty() || text.size() > 18) return -1;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Seconds from "Retry-After": a number of seconds or an HTTP date; -1 when
// absent or unreadable.
long RetryAfterSeconds(const std::string& value) {
  if (value.empty()) return -1;
  if (const int64_t seconds = Decimal(value); seconds >= 0) return static_cast<long>(std::min<int64_t>(seconds, 86400));
  const time_t when = curl_getdate(value.c_str(), nullptr);
  if (when < 0) return -1;
  const time_t now = std::time(nullptr);
  return when > now ? static_cast<long>(std::min<time_t>(when - now, 86400)) : 0;
}

// TLS sessions and resolved names are shared by every client of the
// process, so that a downloader's connection can resume the session that
// the descriptor's fetch (or another downloader) set up instead of paying
// for a full handshake. Connections stay with their client: libcurl does not
// share them among threads that transfer at the same time. The object is
// never freed, since a client on another thread may outlive the static
// destructors of an ending process.
class TProcessShare {
public:
  static CURLSH* Handle() {
    static TProcessShare* const share = new TProcessShare();
    return share->handle_;
  }

private:
  TProcessShare() {
    handle_ = curl_share_init();
    if (!handle_) return;  // clients then keep their own caches
    curl_share_setopt(handle_, CURLSHOPT_LOCKFUNC, Lock);
    curl_share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, Unlock);
    curl_share_setopt(handle_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<TProcessShare*>(self)->locks_[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) { static_cast<TProcessShare*>(self)->locks_[data].unlock(); }

  CURLSH* handle_ = nullptr;
  std::mutex locks_[CURL_LOCK_DATA_LAST];
};

struct THeaderList {
  curl_slist* list = nullptr;
  ~THeaderList() { curl_slist_free_all(list); }
};

// What the callbacks of one request share with Get.
struct TTransfer {
  using TSink = THttpClient::TSink;

  CURL* easy = nullptr;
  const TSink* sink = nullptr;
  const THttpClient::THeadHandler* headHandler = nullptr;
  const THttpRange* range = nullptr;
  const std::function<bool()>* cancelCheck = nullptr;
  int64_t maxBodySize = -1;

  // Headers of the latest answer; an interim answer's are dropped when the
  // next status line comes.
  std::string etag, lastModified, contentRange, retryAfter;

  int64_t received = 0;
  bool connected = false;  // the stall clock and the rate window run from here on
  TClock::time_point lastActivity;
  TClock::time_point windowStart;
  int64_t windowStartBytes = 0;
  bool statusChecked = false;
  long badStatus = 0;
  bool aborted = false;
  bool tooLarge = false;
  bool partialAnswer = false;  // a 206 for the range asked
  bool stalled = false;
  bool tooSlow = false;
  std::exception_ptr error;  // raised by the sink, the head handler or the cancel check

  bool Stopping() const { return aborted || error; }

  bool Cancelled() {
    if (Stopping()) return true;
    if (!*cancelCheck) return false;
    try {
      aborted = (*cancelCheck)();
    } catch (...) {
      error = std::current_exception();
    }
    return Stopping();
  }

  void Header(const char* data, size_t size) {
    lastActivity = TClock::now();
    const std::string_view line(data, size);
    if (StartsWithNoCase(line, "http/")) {
      etag.clear();
      lastModified.clear();
      contentRange.clear();
      retryAfter.clear();
      return;
    }
    // Every answer carries several headers; only these four are copied.
    static const struct {
      const char* name;
      std::string TTransfer::*field;
    } kKept[] = {{"etag:", &TTransfer::etag},
                 {"last-modified:", &TTransfer::lastModified},
                 {"content-range:", &TTransfer::contentRange},
                 {"retry-after:", &TTransfer::retryAfter}};
    for (const auto& kept : kKept) {
      if (StartsWithNoCase(line, kept.name)) {
        this->*kept.field = TrimBlanks(line.substr(std::strlen(kept.name)));
        return;
      }
    }
  }

  // Looks at the answer's head once, before its first body byte; false ends
  // the transfer.
  bool CheckHead() {
    statusChecked = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    THttpResponseHead head;
    head.Status = code;
    head.ETag = etag;
    head.LastModified = lastModified;
    int64_t start = 0;
    if (code == 206 && range) {
      if (!ParseContentRange(contentRange, head.RangeFirst, head.RangeLast, head.RangeTotal) ||
          head.RangeFirst != range->From) {
        error = std::make_exception_ptr(EHTTPWrongRange("Unexpected range in a partial answer: \"" + contentRange +
                                                    "\" for a request from byte " + std::to_string(range->From)));
        return false;
      }
      start = head.RangeFirst;
      partialAnswer = true;
    } else if (code != 200) {
      badStatus = code;
      return false;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (maxBodySize >= 0 && (start > maxBodySize || length > maxBodySize - start)) {
      tooLarge = true;
      return false;
    }
    received = 0;
    maxBodySize = maxBodySize >= 0 ? maxBodySize - start : -1;
    head.ContentLength = length;
    if (headHandler && *headHandler) {
      try {
        (*headHandler)(head);
      } catch (...) {
        error = std::current_exception();
        return false;
      }
    }
    return true;
  }

  // Returning fewer bytes than offered makes curl end the transfer.
  size_t Write(const char* data, size_t size) {
    lastActivity = TClock::now();
    if (!statusChecked && !CheckHead()) return 0;
    if (Cancelled()) return 0;
    size_t take = size;
    if (maxBodySize >= 0 && received + static_cast<int64_t>(size) > maxBodySize) {
      take = static_cast<size_t>(maxBodySize - received);
      tooLarge = true;
    }
    try {
      if (take > 0) (*sink)(data, take);
    } catch (...) {
      error = std::current_exception();
      return 0;
    }
    received += static_cast<int64_t>(take);
    return tooLarge ? 0 : size;
  }
};

}  // namespace

bool ParseContentRange(const std::string& value, int64_t& first, int64_t& last, int64_t& total) {
  if (!StartsWithNoCase(value, "bytes ")) return false;
  const std::string spec = TrimBlanks(value.substr(6));
  const size_t dash = spec.find('-'), slash = spec.find('/');
  if (dash == std::string::npos || slash == std::string::npos || dash > slash) return false;
  first = Decimal(spec.substr(0, dash));
  last = Decimal(spec.substr(dash + 1, slash - dash - 1));
  const std::string totalText = spec.substr(slash + 1);
  total = totalText == "*" ? -1 : Decimal(totalText);
  return first >= 0 && last >= first && (totalText == "*" || total > last);
}

extern "C" {

static size_t HttpWriteCallback(char* data, size_t size, size_t count, void* transfer) {
  return static_cast<TTransfer*>(transfer)->Write(data, size * count);
}

static size_t HttpHeaderCallback(char* data, size_t size, size_t count, void* transfer) {
  static_cast<TTransfer*>(transfer)->Header(data, size * count);
  return size * count;
}

// Called once the connection (with its TLS handshake) is ready, new or reused.
static int HttpPrereqCallback(void* transfer, char*, char*, int, int) {
  auto* t = static_cast<TTransfer*>(transfer);
  t->connected = true;
  t->lastActivity = TClock::now();
  t->windowStart = t->lastActivity;
  t->windowStartBytes = t->received;
  return CURL_PREREQFUNC_OK;
}

}  // extern "C"

THttpClient::THttpClient() : errorBuffer_(new char[CURL_ERROR_SIZE]) {
  InitLibrary();
  errorBuffer_[0] = 0;
  easy_ = curl_easy_init();
  multi_ = curl_multi_init();
  if (!easy_ || !multi_) {
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    throw EHTTPClient("Cannot create an HTTP client");
  }
  CURL* easy = easy_;
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer_.get());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // File names go into URLs unchanged; "." and ".." segments must reach the
  // server as written, not be resolved on the way.
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Larger reads mean fewer system calls and callbacks for big bodies.
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, HttpWriteCallback);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, HttpHeaderCallback);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, HttpPrereqCallback);
  if (CURLSH* share = TProcessShare::Handle()) curl_easy_setopt(easy, CURLOPT_SHARE, share);
  const TCaSettings ca = CaSettingsFromEnvironment();
  if (!ca.File.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, ca.File.c_str());
  if (!ca.Dir.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, ca.Dir.c_str());
}

THttpClient::~THttpClient() {
  curl_easy_cleanup(easy_);
  curl_multi_cleanup(multi_);
}

void THttpClient::AddHeader(const std::string& name, const std::string& value) {
  headers_.emplace_back(name, value);
}

void THttpClient::SetConnectTimeout(std::chrono::milliseconds timeout) { connectTimeout_ = timeout; }

void THttpClient::SetStallTimeout(std::chrono::milliseconds timeout) { stallTimeout_ = timeout; }

void THttpClient::SetCancelCheck(std::function<bool()> check) { cancelCheck_ = std::move(check); }

void THttpClient::SetMaxBodySize(int64_t bytes) { maxBodySize_ = bytes; }

void THttpClient::SetMinimumRate(int64_t bytesPerSecond, std::chrono::milliseconds window) {
  minimumRate_ = bytesPerSecond;
  rateWindow_ = window;
}

void THttpClient::Get(const std::string& url, const TSink& sink) { Get(url, nullptr, nullptr, sink); }

void THttpClient::Get(const std::string& url, const THttpRange* range, const THeadHandler& head, const TSink& sink) {
  CURL* easy = easy_;
  CURLM* multi = multi_;

  THeaderList headers;
  for (const auto& [name, value] : headers_) {
    // "Name:" would tell curl to drop the header; "Name;" sends it empty.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* grown = curl_slist_append(headers.list, line.c_str());
    if (!grown) throw std::bad_alloc();
    headers.list = grown;
  }
  if (range) {
    std::vector<std::string> lines{"Range: bytes=" + std::to_string(range->From) + "-"};
    if (!range->Validator.empty()) lines.push_back("If-Range: " + range->Validator);
    for (const auto& line : lines) {
      curl_slist* grown = curl_slist_append(headers.list, line.c_str());
      if (!grown) throw std::bad_alloc();
      headers.list = grown;
    }
  }

  TTransfer transfer;
  transfer.easy = easy;
  transfer.sink = &sink;
  transfer.headHandler = &head;
  transfer.range = range;
  transfer.cancelCheck = &cancelCheck_;
  transfer.maxBodySize = maxBodySize_;
  transfer.lastActivity = TClock::now();

  // URLs are built from file names, which may hold spaces; curl refuses a
  // raw space, as it should, and encodes other bytes a URL cannot carry.
  std::string location;
  for (char c : url) {
    if (c == ' ')
      location += "%20";
    else
      location += c;
  }

  errorBuffer_[0] = 0;
  curl_easy_setopt(easy, CURLOPT_URL, location.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout_.count()));
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &transfer);

  CURLMcode added = curl_multi_add_handle(multi, easy);
  if (added != CURLM_OK) {
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    throw EHTTPClient(curl_multi_strerror(added));
  }
  // Taking the handle out closes the connection of an unfinished transfer
  // and keeps a finished one in the multi handle's cache for the next Get.
  struct TDetach {
    CURLM* multi;
    CURL* easy;
    ~TDetach() {
      curl_multi_remove_handle(multi, easy);
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    }
  } detach{multi, easy};

  // Driving the transfer ourselves, rather than through curl_easy_perform,
  // lets the cancel check and the stall clock be looked at while no data
  // flows, as often as we like.
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode code = curl_multi_perform(multi, &running);
    if (code != CURLM_OK) throw EHTTPClient(curl_multi_strerror(code));
    bool done = false;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        result = message->data.result;
        done = true;
      }
    }
    if (done) break;
    if (transfer.Cancelled()) break;
    const auto now = TClock::now();
    if (transfer.connected && now - transfer.lastActivity >= stallTimeout_) {
      transfer.stalled = true;
      break;
    }
    if (minimumRate_ > 0 && transfer.connected && now - transfer.windowStart >= rateWindow_) {
      const int64_t floor = minimumRate_ * std::chrono::duration_cast<std::chrono::milliseconds>(rateWindow_).count() / 1000;
      if (transfer.received - transfer.windowStartBytes < floor) {
        transfer.tooSlow = true;
        break;
      }
      transfer.windowStart = now;
      transfer.windowStartBytes = transfer.received;
    }
    code = curl_multi_poll(multi, nullptr, 0, PollIntervalMs, nullptr);
    if (code != CURLM_OK) throw EHTTPClient(curl_multi_strerror(code));
  }

  // An answer without a body has not been looked at yet.
  if (result == CURLE_OK && !transfer.statusChecked && !transfer.Stopping() && !transfer.stalled &&
      !transfer.tooSlow)
    transfer.CheckHead();
  if (transfer.error) std::rethrow_exception(transfer.error);
  if (transfer.aborted) throw EHTTPAborted("The transfer was cancelled");
  if (transfer.badStatus != 0) throw EHTTPStatus(transfer.badStatus, RetryAfterSeconds(transfer.retryAfter));
  if (transfer.tooLarge) {
    const std::string message = "The response body is larger than the limit of " + std::to_string(maxBodySize_) + " bytes";
    // A partial answer longer than the rest does not continue the body.
    if (transfer.partialAnswer) throw EHTTPWrongRange(message);
    throw EHTTPClient(message);
  }
  if (transfer.stalled)
    throw EHTTPInterrupted("No data received for " + std::to_string(stallTimeout_.count()) + " ms");
  if (transfer.tooSlow)
    throw EHTTPInterrupted("Fewer than " + std::to_string(minimumRate_) + " bytes per second received over " +
                           std::to_string(rateWindow_.count()) + " ms");
  if (result != CURLE_OK) {
    std::string message = errorBuffer_[0] ? errorBuffer_.get() : curl_easy_strerror(result);
    switch (result) {
      case CURLE_GOT_NOTHING:
        throw EHTTPNoResponse(message);
      // The connection broke or was reset once the request was under way.
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR:
      case CURLE_PARTIAL_FILE:
        throw EHTTPInterrupted(message);
      default:
        throw EHTTPClient(message);
    }
  }
}

std::string THttpClient::Get(const std::string& url) {
  std::string body;
  // Room for the announced length at once: growing by doubling would touch
  // twice the memory, and a fresh page costs more than the bytes put in it.
  // Only under a size limit, which the length was held against before this
  // is called: without one, the server's word alone would decide the size.
  const int64_t limit = maxBodySize_;
  const THeadHandler reserve = [&body, limit](const THttpResponseHead& head) {
    if (limit >= 0 && head.ContentLength > 0 && head.ContentLength <= limit)
      body.reserve(static_cast<size_t>(head.ContentLength));
  };
  Get(url, nullptr, reserve, [&body](const char* data, size_t size) { body.append(data, size); });
  return body;
}

void PrepareHttpLibrary() noexcept {
  try {
    InitLibrary();
  } catch (const std::exception&) {
    // The first client raises the same error, where it can be reported.
  }
}
