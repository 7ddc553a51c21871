#pragma once
// Labelled tree nodes: parent (a weak back reference) and children kept in
// description order, siblings, ancestors and descendants, and change messages
// to the node's clients (they register with retainByClient):
//   treeNode:descriptionNow:  treeNode:parentNow:  treeNode:childrenNow:
// A node is never made a child of itself or of one of its descendants, by
// parent references or by children lists.
// Cargo nodes carry an object whose text labels them.
#include <Fendral/ZEKNotifier.h>

#include <memory>
#include <vector>

class ZEKTreeNode;
using ZEKTreeNodePtr = std::shared_ptr<ZEKTreeNode>;

// The abstract node: no parent, no children, refuses every change.
class FENDRAL_API ZEKTreeNode : public ZEKNotifier {
 public:
  // A branch, a leaf without parent, a cargo leaf.
  static ZEKTreeNodePtr treeNode();
  static ZEKTreeNodePtr treeLeafNode();
  static ZEKTreeNodePtr treeRootNode();

  // Nil without a parent or with fewer than two children of the parent.
  static zek::pdo::ArrayPtr siblingsOfNode(const ZEKTreeNodePtr& node);
  // Root first; nil without a parent.
  static zek::pdo::ArrayPtr ancestorsOfNode(const ZEKTreeNodePtr& node);
  // Pre-order; nil without children.
  static zek::pdo::ArrayPtr descendentsOfNode(const ZEKTreeNodePtr& node);
  static bool nodeIsDescendentOfNode(const ZEKTreeNodePtr& a, const ZEKTreeNodePtr& b);

  virtual ZEKTreeNodePtr parent() const { return nullptr; }
  // The live children array, or nil.
  virtual zek::pdo::ArrayPtr children() const { return nullptr; }
  // The node's label: nil where a leaf has none; the class name here.
  virtual zek::pdo::StringPtr descriptionString() const;
  zek::pdo::ArrayPtr siblings() { return siblingsOfNode(selfNode()); }
  zek::pdo::ArrayPtr ancestors() { return ancestorsOfNode(selfNode()); }
  zek::pdo::ArrayPtr descendents() { return descendentsOfNode(selfNode()); }
  bool isDescendentOfNode(const ZEKTreeNodePtr& node) { return nodeIsDescendentOfNode(selfNode(), node); }

  virtual bool setParent(const ZEKTreeNodePtr&) { return false; }
  virtual bool setChildren(const zek::pdo::ArrayPtr&) { return false; }
  virtual bool addChild(const ZEKTreeNodePtr&) { return false; }
  virtual bool removeChild(const ZEKTreeNodePtr&) { return false; }
  virtual ZEKTreeNodePtr newChild() { return nullptr; }
  virtual void orphanedBy(const ZEKTreeNode*) {}
  virtual void adoptedBy(const ZEKTreeNodePtr&) {}

  // 0 for itself; nodes by description (case ignored, nil first); others by address.
  std::optional<int> compare(const zek::pdo::Object& other) const override;
  int compareTreeNode(const ZEKTreeNode& other) const;

  std::string className() const override { return "ZEKTreeNode"; }
  std::u16string description() const override;
  bool respondsToSelector(std::string_view selector) const override;
  zek::pdo::Id performSelector(std::string_view selector, const std::vector<zek::pdo::Id>& arguments) override;

  ZEKTreeNodePtr selfNode() const { return std::static_pointer_cast<ZEKTreeNode>(self()); }

 protected:
  // A new node of the receiver's own class.
  virtual ZEKTreeNodePtr makeSameKind() const { return nullptr; }

 private:
  friend class ZEKTreeBranchNode;
  // The branches whose children lists hold this node. A node given a new
  // parent stays in its old parent's list, so the parent reference alone does
  // not name every node above it; the loop check walks up through both.
  std::vector<std::weak_ptr<ZEKTreeNode>> myHolders;
};

class FENDRAL_API ZEKTreeLeafNode : public ZEKTreeNode {
 public:
  static std::shared_ptr<ZEKTreeLeafNode> make(const ZEKTreeNodePtr& parent = nullptr);
  // Only sets the parent reference; the parent's children are not changed.
  void initWithParent(const ZEKTreeNodePtr& parent);

  zek::pdo::StringPtr descriptionString() const override { return myDescription; }
  void setDescription(const zek::pdo::StringPtr& description);
  ZEKTreeNodePtr parent() const override { return myParent.lock(); }
  bool setParent(const ZEKTreeNodePtr& parent) override;
  void adoptedBy(const ZEKTreeNodePtr& parent) override;
  void orphanedBy(const ZEKTreeNode* parent) override;

  std::string className() const override { return "ZEKTreeLeafNode"; }
  // The description, then the parent as nil: the back reference is set again
  // by the branch that decodes its children.
  void encodeWithCoder(zek::pdo::Encoder& coder) const override;
  void decodeFields(zek::pdo::Decoder& coder);

 protected:
  ZEKTreeNodePtr makeSameKind() const override { return make(); }
  zek::pdo::StringPtr myDescription;
  std::weak_ptr<ZEKTreeNode> myParent;
  const ZEKTreeNode* myParentKey = nullptr;
};

class FENDRAL_API ZEKTreeBranchNode : public ZEKTreeLeafNode {
 public:
  static std::shared_ptr<ZEKTreeBranchNode> make(const ZEKTreeNodePtr& parent = nullptr,
                                                 const zek::pdo::ArrayPtr& children = nullptr);
  ~ZEKTreeBranchNode() override;

  zek::pdo::ArrayPtr children() const override { return myChildren; }
  // Whether children are kept in compare order (a subclass may keep insertion order).
  virtual bool sortsChildren() const { return true; }
  bool setChildren(const zek::pdo::ArrayPtr& children) override;
  bool addChild(const ZEKTreeNodePtr& node) override;
  bool removeChild(const ZEKTreeNodePtr& node) override;
  // A new node of this class added as a child; nil when it cannot be added.
  ZEKTreeNodePtr newChild() override;

  std::string className() const override { return "ZEKTreeBranchNode"; }
  void encodeWithCoder(zek::pdo::Encoder& coder) const override;
  void decodeFields(zek::pdo::Decoder& coder);

 protected:
  ZEKTreeNodePtr makeSameKind() const override { return make(); }
  // NO when `node` is this node or above it: reached from here through parent
  // references or through the lists that hold each node on the way.
  bool mayAdopt(const ZEKTreeNode* node) const;
  // Records this branch among the holders of `node`, or takes it out when its
  // list no longer holds the node.
  void holdNow(ZEKTreeNode& node) const;
  void holdNoMore(ZEKTreeNode& node) const;
  // Orphans every child; hands the list's entries to `dying` and empties it
  // when the list is held by this node alone.
  void orphanChildren(std::vector<zek::pdo::Id>* dying);
  void sortChildren();
  zek::pdo::ArrayPtr myChildren;
};

// Makers of cargo nodes.
class FENDRAL_API ZEKTreeCargoNode : public ZEKTreeNode {
 public:
  static ZEKTreeNodePtr treeNode();
  static ZEKTreeNodePtr treeLeafNode();
  std::string className() const override { return "ZEKTreeCargoNode"; }
};

// Cargo: the description is the cargo's stringValue, else its description.
class FENDRAL_API _ZEKTreeCargoBranchNode : public ZEKTreeBranchNode {
 public:
  static std::shared_ptr<_ZEKTreeCargoBranchNode> make() { return std::make_shared<_ZEKTreeCargoBranchNode>(); }
  const zek::pdo::Id& cargo() const { return myCargo; }
  bool setCargo(const zek::pdo::Id& cargo);
  zek::pdo::StringPtr descriptionString() const override;
  std::string className() const override { return "_ZEKTreeCargoBranchNode"; }

 protected:
  ZEKTreeNodePtr makeSameKind() const override { return make(); }
  zek::pdo::Id myCargo;
};

class FENDRAL_API _ZEKTreeCargoLeafNode : public ZEKTreeLeafNode {
 public:
  static std::shared_ptr<_ZEKTreeCargoLeafNode> make() { return std::make_shared<_ZEKTreeCargoLeafNode>(); }
  const zek::pdo::Id& cargo() const { return myCargo; }
  bool setCargo(const zek::pdo::Id& cargo);
  zek::pdo::StringPtr descriptionString() const override;
  std::string className() const override { return "_ZEKTreeCargoLeafNode"; }

 protected:
  ZEKTreeNodePtr makeSameKind() const override { return make(); }
  zek::pdo::Id myCargo;
};
