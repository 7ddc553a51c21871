// The tree writer.
#include <Fendral/ZEKTreeWriter.h>

#include <Fendral/ZEKTreeNode.h>
#include <win32/file.h>
#include <win32/text.h>

#include "tree_walk.h"

using namespace zek::pdo;

namespace {
constexpr std::string_view kWillWrite = "treeWriter:willWriteNode:";

// Tries the kit's own node type first, then any object that answers "children". A null result,
// from a node that has no such method or whose answer is no array, makes WalkBelow treat the node
// as a leaf. The node itself must not be null.
ArrayPtr ChildrenOf(const Id& node) {
  if (auto n = std::dynamic_pointer_cast<ZEKTreeNode>(node)) return n->children();
  if (node->respondsToSelector("children")) return As<Array>(node->performSelector("children", {}));
  return nullptr;
}

// A null answer, or one that is not a Number, counts as a refusal.
bool Yes(const Id& answer) {
  auto n = As<Number>(answer);
  return n && n->boolValue();
}
}  // namespace

void ZEKTreeWriter::setDelegate(const Id& delegate) {
  myDelegate = delegate;
  // Asked once here, so the walk need not ask for every node; a null delegate clears the flag.
  myNeedDelegateNodeApproval = delegate && delegate->respondsToSelector(kWillWrite);
}

void ZEKTreeWriter::writeNode(const Id& node, std::vector<uint8_t>& data, unsigned indent) const {
  data.insert(data.end(), indent, '\t');
  std::u16string label;
  if (!mySelector.empty() && node->respondsToSelector(mySelector)) {
    auto l = node->performSelector(mySelector, {});
    // A null answer still gives a line, holding just its tabs and the newline.
    label = l ? l->description() : u"";
  } else {
    label = node->description();
  }
  std::string bytes = zek::Utf16ToUtf8(label);
  data.insert(data.end(), bytes.begin(), bytes.end());
  data.push_back('\n');
}

void ZEKTreeWriter::writeNodeBranch(const Id& node, std::vector<uint8_t>& data, unsigned indent) const {
  auto d = delegate();
  // Children are taken as a snapshot when the walk reaches them: a delegate may
  // change the tree while it is asked. A refused node is left out with its subtree.
  zek::fendral::WalkBelow(node, ChildrenOf, [&](const Id& child, unsigned depth) {
    // Returning false both skips the line and keeps WalkBelow from descending.
    if (myNeedDelegateNodeApproval && d && !Yes(d->performSelector(kWillWrite, {self(), child}))) return false;
    // Depth counts from 0 at the root's children: with indent 1, a grandchild of the root gets 1 +
    // 1 = 2 tabs.
    writeNode(child, data, indent + depth);
    return true;
  });
}

void ZEKTreeWriter::appendToData(std::vector<uint8_t>& data) const {
  auto root = treeNode();
  if (!root) return;
  if (myWillIncludeRoot) {
    // The root is written without asking the delegate, since the walk offers it just the nodes
    // below.
    writeNode(root, data, 0);
    writeNodeBranch(root, data, 1);
  } else {
    writeNodeBranch(root, data, 0);
  }
}

std::shared_ptr<Data> ZEKTreeWriter::data() const {
  std::vector<uint8_t> bytes;
  appendToData(bytes);
  return Data::make(std::move(bytes));
}

bool ZEKTreeWriter::writeToFile(const std::string& path) const {
  auto d = data();
  return zek::AtomicWriteFile(path, std::string_view(reinterpret_cast<const char*>(d->bytes().data()), d->bytes().size())) == 0;
}
