// Service: one storage service as a person meets it, joining the pieces tests
// otherwise use apart: the tree's API, the content of its files for downloads,
// and uploads that land in the tree as new files or new versions (with the
// change feed and event stream telling of them). Nodes attached to one Service
// serve one account space. Thread-safe as its pieces are.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "testnode/content.h"
#include "testnode/node.h"
#include "testnode/tree.h"
#include "testnode/uploads.h"

namespace velkor::testnode {

struct Service {
  std::shared_ptr<Tree> tree;
  std::shared_ptr<Content> content;
  std::shared_ptr<Uploads> uploads;

  // Over tree; the content of files loaded from a folder is read in.
  static base::Result<Service> Over(std::shared_ptr<Tree> tree);
  // The node serves the tree, its downloads and its uploads.
  void Attach(Node& node) const;
  // Puts a file as another device would (the change feed tells of it).
  base::Result<std::string> PutFile(const std::string& name, std::optional<std::string> parent,
                                    std::string bytes) const;
};

}  // namespace velkor::testnode
