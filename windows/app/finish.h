// The finishing steps of a sign-out (`finisher`): the sync root's registration
// and the navigation-pane entries it left, the index, the folder, the record.
// A plain record copied by value; each step runs on the caller's flow.
#pragma once

#include <string>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "windows/app/config.h"
#include "windows/app/signout.h"

namespace velkor::app {

class finisher : public finishSteps {
 public:
  EngineConfig cfg;
  std::string root;
  std::string id;  // empty: nothing to unregister
  std::string index;
  std::string unsent;
  base::LogFn log;
  bool byHash = false;

  base::Error unregister() override;
  base::Error deleteIndex() override;
  // This build has no remainder pass yet: it removes the folder when nothing
  // but empty folders is left in it, and otherwise fails, naming a file left,
  // so that nothing is deleted that was not proven or moved.
  base::Error remainder(const std::vector<provenFile>& proven) override;
  base::Error forget() override;
};

// The relative path of the first file under folder; "" when it holds only
// folders or does not exist.
base::Result<std::string> firstFileUnder(const std::string& folder);

// The sync-root id of a login for this user: the configuration's, else the
// id formula's.
base::Result<std::string> syncRootIDFor(const EngineConfig& c, const std::string& login);

// A finisher from a record, after checking that the record's paths are the ones
// this user's settings give (root, index, unsent folder, and the sync-root id
// of its login): a damaged or foreign record is refused and deletes nothing.
base::Result<finisher> finisherOf(const SignOutState& s, const EngineConfig& c, base::LogFn log);

}  // namespace velkor::app
