#pragma once
// Writes a tree as indented text: one line per node in pre-order, one tab per
// level of depth, the node's label as UTF-8 bytes and a line feed. A delegate
// that answers treeWriter:willWriteNode: may veto nodes (with their subtrees);
// a label selector the nodes answer replaces their description.
#include <Fendral/Fendral.h>
#include <pdo/object.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class FENDRAL_API ZEKTreeWriter : public zek::pdo::Object {
 public:
  static std::shared_ptr<ZEKTreeWriter> make() { return std::make_shared<ZEKTreeWriter>(); }

  // Root and delegate are not kept alive by the writer.
  void setTreeNode(const zek::pdo::Id& root) { myRoot = root; }
  zek::pdo::Id treeNode() const { return myRoot.lock(); }
  void setDelegate(const zek::pdo::Id& delegate);
  zek::pdo::Id delegate() const { return myDelegate.lock(); }
  void setLabelSelector(std::string selector) { mySelector = std::move(selector); }
  const std::string& labelSelector() const { return mySelector; }
  void setWillIncludeRoot(bool include) { myWillIncludeRoot = include; }
  bool willIncludeRoot() const { return myWillIncludeRoot; }

  void appendToData(std::vector<uint8_t>& data) const;
  std::shared_ptr<zek::pdo::Data> data() const;
  // Atomically; NO when the file cannot be written.
  bool writeToFile(const std::string& path) const;

  std::string className() const override { return "ZEKTreeWriter"; }

 private:
  void writeNode(const zek::pdo::Id& node, std::vector<uint8_t>& data, unsigned indent) const;
  void writeNodeBranch(const zek::pdo::Id& node, std::vector<uint8_t>& data, unsigned indent) const;
  std::weak_ptr<zek::pdo::Object> myRoot;
  std::weak_ptr<zek::pdo::Object> myDelegate;
  std::string mySelector;
  bool myWillIncludeRoot = false;
  bool myNeedDelegateNodeApproval = false;
};
