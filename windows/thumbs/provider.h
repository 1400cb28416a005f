// The thumbnail provider: answers "the thumbnail of this file fitted into a
// box" from the decoded previews kept in memory, from the disk cache, or from
// the node. Misses the node confirms are remembered (two generations of 5000
// keys), identical concurrent requests share one download whose context is the
// download's own (it ends when its last waiter gives up), at most 4 downloads
// run at once, a 503 is asked again twice 2 s apart, and bytes that are not
// WebP are never stored. Requests arrive from many threads at once; one mutex
// guards the in-memory state and is never held across disk, decoding, waiting
// or the node. Close (also the destructor) cancels the downloads and waits for
// their tasks.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/flight.h"
#include "base/group.h"
#include "base/result.h"
#include "core/api/client.h"
#include "windows/thumbs/cache.h"
#include "windows/thumbs/image.h"

namespace velkor::thumbs {

// What an Explorer path resolves to.
struct Item {
  std::string ID;    // the server entry id
  std::string Name;  // the file's name: its extension decides whether the node is asked
  std::string SHA;   // the content version (hexadecimal SHA-256)
  bool Held = false;  // a held row never gets a thumbnail
};

// The node's thumbnail call (the service client's Thumbnail): bytes; nothing
// when the node makes none for the file; else a failure (api::Error with the
// HTTP status for an answer).
class Source {
 public:
  virtual ~Source() = default;
  virtual base::Result<std::optional<std::string>> Thumbnail(const base::Context& ctx, const std::string& id,
                                                             const std::string& size) = 0;
};

// The signed-in service client as the source.
class ClientSource : public Source {
 public:
  explicit ClientSource(std::shared_ptr<const api::Client> c) : c_(std::move(c)) {}
  base::Result<std::optional<std::string>> Thumbnail(const base::Context& ctx, const std::string& id,
                                                     const std::string& size) override {
    return c_->Thumbnail(ctx, id, size);
  }

 private:
  std::shared_ptr<const api::Client> c_;
};

// The answer that there is simply no thumbnail.
inline const base::Error ErrNoThumbnail = base::Error::New("нет миниатюры");

class Provider {
 public:
  // The extensions for which the node makes thumbnails; asked on every miss.
  using Extensions = std::function<std::vector<std::string>()>;
  // (kind, line): the kind ("fetch", "decode", "cache") lets the receiver limit repeats.
  using Report = std::function<void(std::string_view, std::string_view)>;
  // What tests replace.
  struct Options {
    std::chrono::nanoseconds deadline = std::chrono::seconds(45);  // one call of the node
    base::Clock* clock = nullptr;                                   // the 503 pause; null: the real clock
    std::function<base::Result<Image>(std::string_view)> decode;    // null: DecodeWebP
  };

  Provider(std::shared_ptr<Source> src, std::shared_ptr<const Cache> c, Extensions exts, Report report,
           Options opts);
  ~Provider();
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // The thumbnail fitted into a box × box square; ErrNoThumbnail when there is
  // none, else the node's failure, the decoder's or the context's.
  base::Result<thumbs::Image> Image(const base::Context& ctx, int box, const Item& item);

  // Cancels the downloads in flight and waits for their tasks.
  void Close();

  // Callers waiting for downloads in flight (for tests).
  int Waiting();

 private:
  using Key = std::pair<std::string, std::string>;  // (sha, size word)
  using Answer = std::pair<std::optional<std::string>, base::Error>;
  struct Flight;
  struct Decoded {
    Key k;
    std::shared_ptr<const thumbs::Image> img;
    int64_t pix = 0;
  };

  Answer fetch(const base::Context& ctx, const Key& k, const Item& item);
  void run(std::shared_ptr<Flight> f, Key k, Item item);
  Answer ask(const base::Context& ctx, const Key& k, const Item& item);
  base::Result<thumbs::Image> safeDecode(std::string_view bytes);
  void keep(const Key& k, std::shared_ptr<const thumbs::Image> img);
  void rememberLocked(const Key& k);
  base::Error takeSlot(const base::Context& ctx);
  void giveSlot();
  void report(std::string_view kind, std::string_view line);

  std::shared_ptr<Source> src_;
  std::shared_ptr<const Cache> c_;
  Extensions exts_;
  Report report_;
  Options opts_;

  std::mutex semMu_;
  std::condition_variable semCv_;
  int free_ = 4;

  std::mutex mu_;
  bool closed_ = false;
  std::set<Key> none_, noneOld_;
  std::map<Key, std::shared_ptr<Flight>> flying_;
  std::list<Decoded> previews_;
  std::map<Key, std::list<Decoded>::iterator> previewAt_;
  int64_t previewPix_ = 0;

  base::Group tasks_;
};

// A provider over the source and cache; a missing report function reports nothing.
std::shared_ptr<Provider> NewProvider(std::shared_ptr<Source> src, std::shared_ptr<const Cache> c,
                                      Provider::Extensions exts, Provider::Report report,
                                      Provider::Options opts = {});

}  // namespace velkor::thumbs
