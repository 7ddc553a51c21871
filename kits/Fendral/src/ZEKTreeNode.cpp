// Tree nodes: the abstract node, leaves, branches and cargo nodes.
#include <Fendral/ZEKTreeNode.h>

#include <Fendral/ZEKArrayPlus.h>
#include <druvelle/bundle.h>
#include <druvelle/druvelle.h>
#include <pdo/coder.h>
#include <win32/text.h>

#include <algorithm>
#include <unordered_set>

#include "text_order.h"
#include "tree_walk.h"

using namespace zek::pdo;

namespace {

template <class Node>
Id DecodeNode(Decoder& c, uint32_t) {
  auto n = Node::make();
  n->decodeFields(c);
  return n;
}

// Taken back when the library is unloaded.
const CodingClassRegistration kRegistered[] = {
    {"ZEKTreeLeafNode", DecodeNode<ZEKTreeLeafNode>},
    {"ZEKTreeBranchNode", DecodeNode<ZEKTreeBranchNode>},
    {"_ZEKTreeCargoLeafNode", DecodeNode<_ZEKTreeCargoLeafNode>},
    {"_ZEKTreeCargoBranchNode", DecodeNode<_ZEKTreeCargoBranchNode>},
};

ZEKTreeNodePtr AsNode(const Id& o) { return std::dynamic_pointer_cast<ZEKTreeNode>(o); }

ArrayPtr ChildrenOfNode(const Id& o) {
  auto* n = dynamic_cast<const ZEKTreeNode*>(o.get());
  return n ? n->children() : nullptr;
}

}  // namespace

// ---- The abstract node ----

ZEKTreeNodePtr ZEKTreeNode::treeNode() {
  (void)kRegistered;
  return ZEKTreeBranchNode::make();
}
ZEKTreeNodePtr ZEKTreeNode::treeLeafNode() { return ZEKTreeLeafNode::make(); }
ZEKTreeNodePtr ZEKTreeNode::treeRootNode() { return _ZEKTreeCargoLeafNode::make(); }

StringPtr ZEKTreeNode::descriptionString() const { return Str(className()); }

std::u16string ZEKTreeNode::description() const {
  auto d = descriptionString();
  return d ? d->text() : u"";
}

bool ZEKTreeNode::respondsToSelector(std::string_view selector) const {
  return selector == "description" || selector == "children" || selector == "parent";
}

Id ZEKTreeNode::performSelector(std::string_view selector, const std::vector<Id>& arguments) {
  if (selector == "description") return descriptionString();
  if (selector == "children") return children();
  if (selector == "parent") return parent();
  return ZEKNotifier::performSelector(selector, arguments);
}

ArrayPtr ZEKTreeNode::siblingsOfNode(const ZEKTreeNodePtr& node) {
  auto p = node ? node->parent() : nullptr;
  auto kids = p ? p->children() : nullptr;
  if (!kids || kids->count() < 2) return nullptr;
  auto out = Array::make();
  for (auto& c : kids->items())
    if (c.get() != node.get()) out->add(c);
  return out;
}

ArrayPtr ZEKTreeNode::ancestorsOfNode(const ZEKTreeNodePtr& node) {
  auto p = node ? node->parent() : nullptr;
  if (!p) return nullptr;
  // Walked upward, then turned round (root first); a cycle cannot form, but
  // the walk stops at a node met twice all the same.
  std::vector<Id> up;
  for (auto a = p; a; a = a->parent()) {
    if (std::find(up.begin(), up.end(), a) != up.end()) break;
    up.push_back(a);
  }
  std::reverse(up.begin(), up.end());
  return Array::make(std::move(up));
}

ArrayPtr ZEKTreeNode::descendentsOfNode(const ZEKTreeNodePtr& node) {
  auto kids = node ? node->children() : nullptr;
  if (!kids || kids->count() == 0) return nullptr;
  auto out = Array::make();
  zek::fendral::WalkBelow(node, ChildrenOfNode, [&](const Id& c, unsigned) {
    out->add(c);
    return true;
  });
  return out;
}

bool ZEKTreeNode::nodeIsDescendentOfNode(const ZEKTreeNodePtr& a, const ZEKTreeNodePtr& b) {
  if (!a || !b || a == b) return false;
  // A loop of parent references (made through initWithParent or adoptedBy)
  // ends the walk at the first node met twice, as one of a node that is its
  // own parent does.
  std::unordered_set<const ZEKTreeNode*> met{a.get()};
  for (auto n = a->parent(); n; n = n->parent()) {
    if (n == b) return true;
    if (!met.insert(n.get()).second) {
      auto tag = ZEKCommonBundle().localizedString("locale", "SOFTWARE_FAULT", "Software Fault")->utf8();
      tr_error("Fendral", __LINE__, 202, tag.c_str(), "Fendral",
               "Simple circular reference detected in tree -- aborting infinite loop.");
      return false;
    }
  }
  return false;
}

std::optional<int> ZEKTreeNode::compare(const Object& other) const {
  if (&other == this) return 0;
  if (auto* n = dynamic_cast<const ZEKTreeNode*>(&other)) return compareTreeNode(*n);
  return &other < static_cast<const Object*>(this) ? 1 : -1;
}

int ZEKTreeNode::compareTreeNode(const ZEKTreeNode& other) const {
  if (&other == this) return 0;
  auto a = descriptionString(), b = other.descriptionString();
  if (a) return b ? zek::fendral::CompareIgnoringCase(a->text(), b->text()) : 1;
  return b ? -1 : 0;
}

// ---- Leaves ----

std::shared_ptr<ZEKTreeLeafNode> ZEKTreeLeafNode::make(const ZEKTreeNodePtr& parent) {
  auto n = std::make_shared<ZEKTreeLeafNode>();
  n->initWithParent(parent);
  return n;
}

void ZEKTreeLeafNode::initWithParent(const ZEKTreeNodePtr& parent) {
  myParent = parent;
  myParentKey = parent.get();
}

void ZEKTreeLeafNode::setDescription(const StringPtr& d) {
  if (d == myDescription || IsEqual(d, myDescription)) return;
  myDescription = d;
  tellClients("treeNode:descriptionNow:", d);
}

bool ZEKTreeLeafNode::setParent(const ZEKTreeNodePtr& p) {
  if (p.get() == myParentKey && parent() == p) return true;
  if (p && !p->addChild(selfNode())) return false;
  myParent = p;
  myParentKey = p.get();
  return true;
}

void ZEKTreeLeafNode::adoptedBy(const ZEKTreeNodePtr& p) {
  if (p.get() == myParentKey && parent() == p) return;
  myParent = p;
  myParentKey = p.get();
  tellClients("treeNode:parentNow:", p);
}

void ZEKTreeLeafNode::orphanedBy(const ZEKTreeNode* p) {
  if (!p || p != myParentKey) return;
  myParent.reset();
  myParentKey = nullptr;
  tellClients("treeNode:parentNow:", Id());
}

void ZEKTreeLeafNode::encodeWithCoder(Encoder& coder) const {
  coder.encodeObject(myDescription);
  coder.encodeObject(nullptr);
}

void ZEKTreeLeafNode::decodeFields(Decoder& coder) {
  myDescription = As<String>(coder.decodeObject());
  coder.decodeObject();  // the parent's place
}

// ---- Branches ----

std::shared_ptr<ZEKTreeBranchNode> ZEKTreeBranchNode::make(const ZEKTreeNodePtr& parent, const ArrayPtr& children) {
  auto n = std::make_shared<ZEKTreeBranchNode>();
  n->initWithParent(parent);
  if (children) n->setChildren(children);
  return n;
}

ZEKTreeBranchNode::~ZEKTreeBranchNode() {
  // Every child is orphaned (its clients hear of it); this node is past telling
  // its own. Children that die with this node are taken apart here, level by
  // level, before they go: nested destructors would overflow the stack on a
  // deep chain.
  std::vector<Id> dying;
  orphanChildren(&dying);
  while (!dying.empty()) {
    Id n = std::move(dying.back());
    dying.pop_back();
    if (n.use_count() != 1) continue;  // kept elsewhere: it stays whole
    if (auto* branch = dynamic_cast<ZEKTreeBranchNode*>(n.get())) branch->orphanChildren(&dying);
  }
}

void ZEKTreeBranchNode::orphanChildren(std::vector<Id>* dying) {
  if (!myChildren) return;
  {
    auto kids = myChildren;
    for (auto& c : kids->items())
      if (auto n = AsNode(c)) {
        n->orphanedBy(this);
        // This branch is going: its own entry has expired, and goes with any other.
        std::erase_if(n->myHolders, [](const std::weak_ptr<ZEKTreeNode>& h) { return h.expired(); });
      }
  }
  // The list goes to the caller only when nothing else holds it (it is handed out live).
  if (myChildren.use_count() != 1) return;
  dying->insert(dying->end(), myChildren->items().begin(), myChildren->items().end());
  myChildren->clear();
}

bool ZEKTreeBranchNode::mayAdopt(const ZEKTreeNode* node) const {
  // Up from this node through parent references, and through the lists that
  // hold a node besides its parent's (a list may still hold a node that has
  // another parent now): the cost is in the tree's depth, not in the size of
  // the subtree being adopted. Each walk up a chain of parents ends at a loop
  // of them too (Brent's check), and each other holder starts one walk.
  std::vector<ZEKTreeNodePtr> starts{selfNode()};
  std::unordered_set<const ZEKTreeNode*> started{this};
  while (!starts.empty()) {
    ZEKTreeNodePtr a = std::move(starts.back());
    starts.pop_back();
    const ZEKTreeNode* mark = a.get();
    size_t power = 1, length = 0;
    while (a) {
      if (a.get() == node) return false;
      ZEKTreeNodePtr p = a->parent();
      for (auto& h : a->myHolders) {
        if (p && !h.owner_before(p) && !p.owner_before(h)) continue;  // the parent: walked next
        auto holder = h.lock();
        auto kids = holder ? holder->children() : nullptr;
        if (kids && std::any_of(kids->items().begin(), kids->items().end(), [&](const Id& c) { return c == a; }) &&
            started.insert(holder.get()).second)
          starts.push_back(std::move(holder));
      }
      a = std::move(p);
      if (a.get() == mark) break;  // round a loop of parent references
      if (++length == power) {
        mark = a.get();
        power *= 2;
        length = 0;
      }
    }
  }
  return true;
}

void ZEKTreeBranchNode::holdNow(ZEKTreeNode& node) const {
  for (auto& h : node.myHolders)
    if (h.lock().get() == this) return;
  node.myHolders.push_back(std::static_pointer_cast<ZEKTreeNode>(std::const_pointer_cast<Object>(self())));
}

void ZEKTreeBranchNode::holdNoMore(ZEKTreeNode& node) const {
  if (myChildren && std::any_of(myChildren->items().begin(), myChildren->items().end(),
                                [&](const Id& c) { return c.get() == &node; }))
    return;
  std::erase_if(node.myHolders, [&](const std::weak_ptr<ZEKTreeNode>& h) {
    auto held = h.lock();
    return !held || held.get() == this;
  });
}

void ZEKTreeBranchNode::sortChildren() {
  if (!sortsChildren() || !myChildren) return;
  std::vector<Id> items = myChildren->items();
  std::stable_sort(items.begin(), items.end(),
                   [](const Id& a, const Id& b) { return a->compare(*b).value_or(0) < 0; });
  myChildren->clear();
  for (auto& i : items) myChildren->add(i);
}

bool ZEKTreeBranchNode::setChildren(const ArrayPtr& children) {
  if (children && myChildren && myChildren->isEqual(*children)) return true;
  if (children)
    for (auto& c : children->items())
      if (!AsNode(c) || !mayAdopt(AsNode(c).get())) return false;
  auto old = myChildren ? Array::make(myChildren->items()) : Array::make();
  auto fresh = children ? Array::make(children->items()) : Array::make();
  auto self_ = selfNode();
  auto leaving = zek::fendral::arraySubtractArray(*old, *fresh);
  auto arriving = zek::fendral::arraySubtractArray(*fresh, *old);
  for (auto& c : leaving->items()) AsNode(c)->orphanedBy(this);
  for (auto& c : arriving->items()) AsNode(c)->adoptedBy(self_);
  if (!myChildren) myChildren = Array::make();
  myChildren->clear();
  for (auto& c : fresh->items()) myChildren->add(c);
  for (auto& c : old->items())
    if (auto n = AsNode(c)) holdNoMore(*n);
  for (auto& c : fresh->items()) holdNow(*AsNode(c));
  sortChildren();
  tellClients("treeNode:childrenNow:", myChildren);
  return true;
}

bool ZEKTreeBranchNode::addChild(const ZEKTreeNodePtr& node) {
  if (!node || !mayAdopt(node.get())) return false;
  if (!myChildren) {
    myChildren = Array::make({node});
  } else {
    for (auto& c : myChildren->items())
      if (c->isEqual(*node)) return true;
    myChildren->add(node);
    sortChildren();
  }
  holdNow(*node);
  node->adoptedBy(selfNode());
  tellClients("treeNode:childrenNow:", myChildren);
  return true;
}

bool ZEKTreeBranchNode::removeChild(const ZEKTreeNodePtr& node) {
  if (!myChildren || !node) return false;
  auto& items = myChildren->items();
  auto it = std::find_if(items.begin(), items.end(), [&](const Id& c) { return c->isEqual(*node); });
  if (it == items.end()) return false;
  Id keep = node, removed = *it;
  node->orphanedBy(this);
  myChildren->removeAt(static_cast<size_t>(it - items.begin()));
  if (auto n = AsNode(removed)) holdNoMore(*n);
  tellClients("treeNode:childrenNow:", myChildren);
  return true;
}

ZEKTreeNodePtr ZEKTreeBranchNode::newChild() {
  auto n = makeSameKind();
  if (!n || !addChild(n)) return nullptr;
  return n;
}

void ZEKTreeBranchNode::encodeWithCoder(Encoder& coder) const {
  ZEKTreeLeafNode::encodeWithCoder(coder);
  coder.encodeObject(myChildren);
}

void ZEKTreeBranchNode::decodeFields(Decoder& coder) {
  ZEKTreeLeafNode::decodeFields(coder);
  auto kids = As<Array>(coder.decodeObject());
  if (!kids) return;
  myChildren = Array::make();
  for (auto& c : kids->items()) {
    auto n = AsNode(c);
    if (!n) throw Exception("NSArchiverArchiveInconsistencyException", "A tree node's child is not a tree node");
    myChildren->add(n);
    holdNow(*n);
    // The back reference, not archived, is set again here.
    if (auto leaf = std::dynamic_pointer_cast<ZEKTreeLeafNode>(n)) leaf->initWithParent(selfNode());
  }
}

// ---- Cargo ----

ZEKTreeNodePtr ZEKTreeCargoNode::treeNode() { return _ZEKTreeCargoBranchNode::make(); }
ZEKTreeNodePtr ZEKTreeCargoNode::treeLeafNode() { return _ZEKTreeCargoLeafNode::make(); }

namespace {
StringPtr CargoText(const Id& cargo) {
  if (!cargo) return nullptr;
  if (auto s = As<String>(cargo)) return s;
  if (cargo->respondsToSelector("stringValue")) return As<String>(cargo->performSelector("stringValue", {}));
  return String::make(cargo->description());
}
}  // namespace

bool _ZEKTreeCargoBranchNode::setCargo(const Id& cargo) {
  if (cargo != myCargo) myCargo = cargo;
  return true;
}
StringPtr _ZEKTreeCargoBranchNode::descriptionString() const {
  auto s = CargoText(myCargo);
  return s ? s : ZEKTreeBranchNode::descriptionString();
}
bool _ZEKTreeCargoLeafNode::setCargo(const Id& cargo) {
  if (cargo != myCargo) myCargo = cargo;
  return true;
}
StringPtr _ZEKTreeCargoLeafNode::descriptionString() const {
  auto s = CargoText(myCargo);
  return s ? s : ZEKTreeLeafNode::descriptionString();
}
