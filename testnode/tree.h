// Tree: the storage behind substitute nodes — one service's accounts, device
// tokens, login cookies and one file tree with its change log, trash, item tags,
// thumbnails, node list, configuration and usage. Several nodes can serve one
// tree (each keeps its own login cookies, as each real node does). Tests shape
// it directly (AddFolder, Put, Purge, ExpireCursors …) and reach it through the
// service's HTTP API. Items are found by id, so file content can be attached to
// them from outside. Thread-safe; watchers are called outside the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "testnode/node.h"

namespace velkor::testnode {

// One file or folder as the service keeps it.
struct Item {
  std::string id;
  std::string type = "file";  // "folder" or a file
  std::string userId = "u1";
  std::string name;
  std::string originalName;  // files: the name as uploaded
  std::optional<std::string> parentId;
  int64_t size = 0;
  std::optional<std::string> sha256;
  std::optional<std::string> mimeType;
  std::string createdAt;
  std::string uploadedAt;
  std::string fileCreatedAt;
  std::optional<std::string> deletedAt;
  std::string access;
  std::optional<std::string> accessRoot;
  std::optional<std::string> sharedById;  // set: shared by that user
  std::optional<std::string> sharedByLogin;
  bool executable = false;

  std::string source;  // a local file with the content (a tree loaded from a folder)
  uint64_t seq = 0;    // the change that last touched it

  bool IsFolder() const { return type == "folder"; }
  // The record as the service sends it.
  nlohmann::json ToJSON() const;
};

struct Account {
  std::string id;
  std::string login;
  std::string password;
  std::string role = "user";
};

class Tree {
 public:
  Tree();
  // A folder's content as a tree: subfolders as folders, regular files as files
  // with their size, SHA-256 and modification time (symbolic links are skipped).
  static base::Result<std::shared_ptr<Tree>> LoadFolder(const std::string& dir);

  // Accounts and tokens.
  void AddUser(Account a);
  // A token for login as a sign-in would mint it (tests that skip signing in).
  std::string MintToken(const std::string& login, const std::string& device = "test");
  bool TokenValid(const std::string& token) const;
  size_t Tokens() const;

  // Items. Ids are minted; a change is logged for each call that changes the tree.
  std::string AddFolder(const std::string& name, std::optional<std::string> parent = std::nullopt);
  std::string AddFile(const std::string& name, std::optional<std::string> parent, int64_t size,
                      std::string sha256);
  // Stores the record as given (an id is minted when empty), logged as a change.
  std::string Put(Item item);
  std::optional<Item> Find(const std::string& id) const;
  std::vector<Item> Items() const;
  // The item and everything under it leave the user's view: the feed reports
  // their tags as gone.
  void Purge(const std::string& id);
  // Every cursor handed out so far expires (410 cursor_expired).
  void ExpireCursors();
  std::string TagKey() const;  // the raw key bytes of item tags
  // The tag the feed uses for an id under this tree's key.
  std::string TagOf(const std::string& id) const;
  void SetThumbnail(const std::string& id, std::string bytes);

  // Service settings.
  void SetNodes(std::optional<std::vector<std::string>> nodes);  // none: api/nodes answers 404
  void SetConfig(nlohmann::json config);
  void SetQuota(std::optional<int64_t> quota);

  // Calls fn after every change of the tree; the id withdraws it.
  uint64_t Watch(std::function<void()> fn);
  void Unwatch(uint64_t id);

  // The answer to one request of the service's API that node received, or none
  // when the path is not the tree's (the event stream is the node's own).
  std::optional<Answer> Serve(const Request& r, const std::string& node);

  // The last part of an upload, as the service takes it: new content of file
  // target guarded by the version the edit was based on (expected), or, with no
  // target, a new file in parent. Answers with the record or the refusal.
  struct Upload {
    std::string target, expected, name, sha256, mimeType;
    std::optional<std::string> parentId;
    int64_t size = 0;
    bool executable = false;
    // Given the file's id before anyone hears of the change (to store the content).
    std::function<void(const std::string& id)> stored;
  };
  Answer Commit(const Upload& u);
  // The account of a bearer token, when the token is valid.
  std::optional<Account> Bearer(const Request& r) const;

 private:
  std::string mintID();  // mu_ held
  uint64_t touch(Item& item);  // mu_ held: logs a change of item
  std::string now() const;
  bool nameTaken(const std::optional<std::string>& parent, const std::string& name,
                 const std::string& except) const;  // mu_ held
  std::vector<std::string> subtree(const std::string& id) const;  // mu_ held, id first
  bool inside(const std::string& id, const std::optional<std::string>& folder) const;  // mu_ held
  std::string cursorText(uint64_t seq) const;  // mu_ held
  void changed();  // calls the watchers; mu_ not held

  Answer login(const Request& r, const std::string& node);
  Answer mintToken(const Request& r, const std::string& node);
  Answer list(const Request& r);
  Answer trash(const Request& r);
  Answer changes(const Request& r);
  Answer createFolder(const Request& r);
  Answer item(const Request& r, const std::string& id, const std::string& op);
  Answer restore(const std::string& id);
  Answer trashFolder(const Request& r, const std::string& id);
  Answer usage();

  // The live children of each folder in listing order, made again after a change.
  const std::vector<const Item*>& childrenOf(const std::optional<std::string>& parent) const;  // mu_ held

  mutable std::mutex mu_;
  std::map<std::string, Item> items_;
  mutable std::map<std::optional<std::string>, std::vector<const Item*>> children_;
  mutable std::optional<uint64_t> childrenAt_;  // the change children_ was made at
  // (parent, name, id) of each item as it was last touched, so that a name is
  // looked up rather than every item scanned; a row the item has since left
  // (renamed, moved, purged) is checked against items_ and dropped when met.
  mutable std::set<std::tuple<std::optional<std::string>, std::string, std::string>> named_;
  uint64_t seq_ = 0;
  uint64_t nextId_ = 1;
  std::vector<std::pair<uint64_t, std::string>> gone_;  // change, tag
  uint64_t epoch_ = 1;
  std::string tagKey_;
  std::vector<Account> users_;
  std::map<std::string, std::string> tokens_;  // token → account id
  std::map<std::string, std::pair<std::string, std::string>> cookies_;  // cookie → account id, node
  std::map<std::string, std::string> thumbnails_;
  std::optional<std::vector<std::string>> nodes_;
  nlohmann::json config_;
  std::optional<int64_t> quota_;
  std::mutex watchMu_;  // guards the watchers and is held while they run
  std::map<uint64_t, std::function<void()>> watchers_;
  uint64_t nextWatch_ = 1;
};

}  // namespace velkor::testnode
