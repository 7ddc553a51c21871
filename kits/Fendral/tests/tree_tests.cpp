// Tree nodes and the tree writer.
#include <gtest/gtest.h>

#include <Fendral/ZEKTreeNode.h>
#include <Fendral/ZEKTreeWriter.h>
#include <druvelle/testing.h>
#include <pdo/coder.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include <pthread.h>

#include "recorder.h"

namespace {

using namespace zek::pdo;

std::shared_ptr<ZEKTreeBranchNode> Branch(const char* name) {
  auto n = ZEKTreeBranchNode::make();
  n->setDescription(Str(name));
  return n;
}
std::shared_ptr<ZEKTreeLeafNode> Leaf(const char* name) {
  auto n = ZEKTreeLeafNode::make();
  n->setDescription(Str(name));
  return n;
}
std::string Names(const ArrayPtr& a) {
  if (!a) return "nil";
  std::string s;
  for (auto& n : a->items()) s += (s.empty() ? "" : ",") + n->descriptionUtf8();
  return s;
}

std::string Bytes(const ZEKTreeWriter& w) {
  auto d = w.data();
  return std::string(d->bytes().begin(), d->bytes().end());
}

const std::set<std::string> kChangeMessages = {"treeNode:descriptionNow:", "treeNode:parentNow:",
                                               "treeNode:childrenNow:"};

TEST(ZEKTreeNode, FactoriesAndClasses) {
  EXPECT_EQ(ZEKTreeNode::treeNode()->className(), "ZEKTreeBranchNode");
  auto leaf = ZEKTreeNode::treeLeafNode();
  EXPECT_EQ(leaf->className(), "ZEKTreeLeafNode");
  EXPECT_EQ(leaf->parent(), nullptr);
  EXPECT_EQ(ZEKTreeNode::treeRootNode()->className(), "_ZEKTreeCargoLeafNode");
  EXPECT_EQ(ZEKTreeCargoNode::treeNode()->className(), "_ZEKTreeCargoBranchNode");
  EXPECT_EQ(ZEKTreeCargoNode::treeLeafNode()->className(), "_ZEKTreeCargoLeafNode");
  auto cargo = _ZEKTreeCargoLeafNode::make();
  EXPECT_EQ(cargo->descriptionString(), nullptr);  // a leaf's own description, none yet
  EXPECT_TRUE(cargo->setCargo(Number::make(42)));
  EXPECT_EQ(cargo->description(), u"42");
  auto named = Recorder::make({"stringValue"});
  named->reply = Str("from stringValue");
  cargo->setCargo(named);
  EXPECT_EQ(cargo->description(), u"from stringValue");
  EXPECT_FALSE(leaf->addChild(Leaf("x")));  // a leaf has no children
}

TEST(ZEKTreeNode, SortingMessagesAndRemoval) {
  auto root = Branch("root");
  auto watcher = Recorder::make(kChangeMessages);
  auto a = Leaf("A"), b = Leaf("b"), c = Leaf("c");
  auto childWatcher = Recorder::make(kChangeMessages);
  root->retainByClient(watcher);
  a->retainByClient(childWatcher);
  EXPECT_TRUE(root->addChild(b));
  EXPECT_TRUE(root->addChild(a));
  EXPECT_TRUE(root->addChild(c));
  EXPECT_EQ(Names(root->children()), "A,b,c");  // case ignored
  EXPECT_EQ(watcher->count("treeNode:childrenNow:"), 3u);
  EXPECT_TRUE(root->addChild(a));  // already there: no message
  EXPECT_EQ(watcher->count("treeNode:childrenNow:"), 3u);
  EXPECT_EQ(a->parent(), root);
  ASSERT_EQ(childWatcher->count("treeNode:parentNow:"), 1u);
  EXPECT_EQ(childWatcher->calls.back().arguments.at(1), root);

  a->setDescription(Str("z"));  // a new text: told; the same text: not
  a->setDescription(Str("z"));
  EXPECT_EQ(childWatcher->count("treeNode:descriptionNow:"), 1u);

  EXPECT_FALSE(root->removeChild(Leaf("stranger")));
  EXPECT_FALSE(root->removeChild(nullptr));
  EXPECT_TRUE(root->removeChild(a));
  EXPECT_EQ(a->parent(), nullptr);
  ASSERT_EQ(childWatcher->count("treeNode:parentNow:"), 2u);
  EXPECT_EQ(childWatcher->calls.back().arguments.at(1), nullptr);
  EXPECT_EQ(Names(root->children()), "b,c");
  watcher->calls.clear();
  childWatcher->calls.clear();
  root->releaseByClient(watcher);
  a->releaseByClient(childWatcher);

  auto fresh = root->newChild();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->className(), "ZEKTreeBranchNode");
  EXPECT_EQ(fresh->parent(), root);
}

TEST(ZEKTreeNode, SetChildrenAndInitWithChildren) {
  auto x = Leaf("x"), y = Leaf("y"), z = Leaf("z");
  auto parent = ZEKTreeBranchNode::make(nullptr, Array::make({y, x}));
  EXPECT_EQ(Names(parent->children()), "x,y");
  EXPECT_EQ(x->parent(), parent);
  EXPECT_EQ(y->parent(), parent);
  EXPECT_TRUE(parent->setChildren(Array::make({z, y})));
  EXPECT_EQ(x->parent(), nullptr);  // orphaned
  EXPECT_EQ(z->parent(), parent);
  EXPECT_EQ(Names(parent->children()), "y,z");
  // setParent goes through the new parent's addChild.
  auto other = Branch("other");
  EXPECT_TRUE(x->setParent(other));
  EXPECT_EQ(Names(other->children()), "x");
  EXPECT_FALSE(x->setParent(Leaf("leaf")));
  EXPECT_EQ(x->parent(), other);
}

TEST(ZEKTreeNode, RelationsAndCycles) {
  auto root = Branch("root"), mid = Branch("mid"), low = Branch("low");
  auto a = Leaf("a"), b = Leaf("b");
  root->addChild(mid);
  mid->addChild(low);
  mid->addChild(a);
  low->addChild(b);
  EXPECT_EQ(Names(a->siblings()), "low");
  EXPECT_EQ(Names(b->siblings()), "nil");        // an only child
  EXPECT_EQ(Names(root->ancestors()), "nil");
  EXPECT_EQ(Names(b->ancestors()), "root,mid,low");
  EXPECT_EQ(Names(root->descendents()), "mid,a,low,b");
  EXPECT_EQ(Names(a->descendents()), "nil");
  EXPECT_TRUE(b->isDescendentOfNode(root));
  EXPECT_FALSE(root->isDescendentOfNode(b));
  EXPECT_FALSE(b->isDescendentOfNode(b));
  EXPECT_FALSE(ZEKTreeNode::nodeIsDescendentOfNode(nullptr, root));

  // No node becomes a child of itself or of its own descendant.
  EXPECT_FALSE(low->addChild(low));
  EXPECT_FALSE(low->addChild(root));
  EXPECT_FALSE(root->setParent(low));
  EXPECT_FALSE(low->setChildren(Array::make({b, mid})));
  EXPECT_EQ(Names(low->children()), "b");
  EXPECT_EQ(root->parent(), nullptr);
  EXPECT_EQ(Names(root->descendents()), "mid,a,low,b");
}

// A node given a new parent stays in its old parent's list, so a loop could
// close through the children lists while the parent references look sound.
TEST(ZEKTreeNode, NoLoopThroughChildrenLists) {
  std::weak_ptr<ZEKTreeNode> goneA, goneX;
  {
    auto a = Branch("A"), b = Branch("B"), x = Branch("X");
    ASSERT_TRUE(a->addChild(x));
    ASSERT_TRUE(x->setParent(b));
    EXPECT_EQ(Names(a->children()), "X");  // as the old parent keeps it
    EXPECT_FALSE(x->addChild(a));
    EXPECT_FALSE(x->setChildren(Array::make({a})));
    EXPECT_FALSE(a->setParent(x));
    auto deeper = Branch("Y");
    ASSERT_TRUE(x->addChild(deeper));
    EXPECT_FALSE(deeper->addChild(a));  // two levels down the lists
    EXPECT_EQ(Names(a->descendents()), "X,Y");
    EXPECT_EQ(Names(x->children()), "Y");
    goneA = a;
    goneX = x;
  }
  EXPECT_TRUE(goneA.expired());
  EXPECT_TRUE(goneX.expired());
}

// Loops of parent references can be made through the public initWithParent
// and adoptedBy: every walk up ends all the same.
TEST(ZEKTreeNode, ParentLoopsMadeByHandEndEveryWalk) {
  auto a = Branch("A"), b = Branch("B"), c = Branch("C"), d = Branch("D"), e = Branch("E");
  a->initWithParent(b);
  b->initWithParent(a);
  d->adoptedBy(e);
  e->adoptedBy(d);
  zek::druvelle::StartCapture();
  EXPECT_FALSE(a->isDescendentOfNode(c));
  EXPECT_TRUE(a->isDescendentOfNode(b));
  EXPECT_FALSE(d->isDescendentOfNode(a));
  auto lines = zek::druvelle::TakeCapture();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "Simple circular reference detected in tree -- aborting infinite loop.");
  zek::druvelle::StopCapture();
  EXPECT_EQ(Names(a->ancestors()), "A,B");
  EXPECT_TRUE(a->addChild(c));      // C is above nothing here
  EXPECT_FALSE(c->addChild(b));     // B is above C, through A
  EXPECT_FALSE(b->setParent(c));
  EXPECT_TRUE(c->setParent(d));     // the walk up from D ends in its loop
  EXPECT_FALSE(c->addChild(e));     // but E is above D now
  EXPECT_TRUE(e->addChild(Branch("F")));
}

// Adoption looks up from the new parent, not through the node's subtree: a
// chain built from its bottom up asks each node adopted for its children at
// most a few times, not once per node below it.
TEST(ZEKTreeNode, AdoptingASubtreeDoesNotWalkIt) {
  struct Counted : ZEKTreeBranchNode {
    size_t* asked;
    explicit Counted(size_t* n) : asked(n) {}
    ArrayPtr children() const override {
      ++*asked;
      return ZEKTreeBranchNode::children();
    }
  };
  size_t asked = 0;
  constexpr size_t kDepth = 2000;
  std::shared_ptr<ZEKTreeBranchNode> top = std::make_shared<Counted>(&asked);
  for (size_t i = 1; i < kDepth; ++i) {
    std::shared_ptr<ZEKTreeBranchNode> above = std::make_shared<Counted>(&asked);
    ASSERT_TRUE(above->addChild(top));
    top = above;
  }
  EXPECT_LT(asked, 10 * kDepth);
  // The loop check still sees the whole chain above a node.
  auto bottom = top;
  while (bottom->children()) bottom = std::static_pointer_cast<ZEKTreeBranchNode>(bottom->children()->items()[0]);
  EXPECT_FALSE(bottom->addChild(top));
}

// Runs `body` on a thread with a 256 KiB stack: a walk that recursed once per
// level would overflow it within a few hundred levels.
void OnSmallStack(const std::function<void()>& body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  auto run = [](void* f) -> void* {
    (*static_cast<const std::function<void()>*>(f))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Deep chains are listed, written and released without recursion.
TEST(ZEKTreeNode, DeepChains) {
  OnSmallStack([] {
    constexpr int kDepth = 2000;
    auto root = Branch("n");
    auto bottom = Leaf("bottom");
    auto watcher = Recorder::make(kChangeMessages);
    bottom->retainByClient(watcher);
    std::weak_ptr<ZEKTreeNode> middle;
    {
      std::shared_ptr<ZEKTreeBranchNode> at = root;
      for (int i = 1; i < kDepth; ++i) {
        auto next = Branch("n");
        ASSERT_TRUE(at->addChild(next));
        if (i == kDepth / 2) middle = next;
        at = next;
      }
      ASSERT_TRUE(at->addChild(bottom));
    }
    EXPECT_EQ(root->descendents()->count(), static_cast<size_t>(kDepth));
    auto w = ZEKTreeWriter::make();
    w->setTreeNode(root);
    std::string text = Bytes(*w);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kDepth);
    EXPECT_EQ(text.substr(text.size() - 7 - (kDepth - 1)), std::string(kDepth - 1, '\t') + "bottom\n");
    watcher->calls.clear();
    root.reset();
    EXPECT_TRUE(middle.expired());
    EXPECT_EQ(bottom->parent(), nullptr);
    ASSERT_EQ(watcher->count("treeNode:parentNow:"), 1u);  // the last branch orphaned it as it went
    EXPECT_EQ(watcher->calls.back().arguments.at(1), nullptr);
    bottom->releaseByClient(watcher);
  });
}

TEST(ZEKTreeNode, ArchiveRoundTrip) {
  auto root = Branch("root");
  auto kid = Branch("kid");
  root->addChild(kid);
  root->addChild(Leaf("leaf"));
  kid->addChild(Leaf("grandchild"));
  auto copy = std::dynamic_pointer_cast<ZEKTreeBranchNode>(Unarchive(Archive(root)));
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->description(), u"root");
  EXPECT_EQ(Names(copy->descendents()), "kid,grandchild,leaf");
  auto copiedKid = std::dynamic_pointer_cast<ZEKTreeNode>(copy->children()->at(0));
  EXPECT_EQ(copiedKid->parent(), copy);
  EXPECT_EQ(copy->parent(), nullptr);
  EXPECT_EQ(copy->clientCount(), 0u);
}

// ---- Writer ----

class Veto : public Object {
 public:
  std::u16string refuse;
  bool respondsToSelector(std::string_view s) const override { return s == "treeWriter:willWriteNode:"; }
  Id performSelector(std::string_view, const std::vector<Id>& a) override {
    return Number::makeBool(a.at(1)->description() != refuse);
  }
};

TEST(ZEKTreeWriter, GoldenBytes) {
  auto r = Branch("R"), a = Branch("A");
  auto b = Leaf("B");
  r->addChild(a);
  r->addChild(b);
  a->addChild(Leaf("A1"));
  auto w = ZEKTreeWriter::make();
  w->setTreeNode(r);
  EXPECT_EQ(Bytes(*w), "A\n\tA1\nB\n");
  w->setWillIncludeRoot(true);
  EXPECT_EQ(Bytes(*w), "R\n\tA\n\t\tA1\n\tB\n");

  auto veto = std::make_shared<Veto>();
  veto->refuse = u"A";
  w->setDelegate(veto);
  EXPECT_EQ(Bytes(*w), "R\n\tB\n");  // A1 goes with A; the root is never offered
  w->setDelegate(Recorder::make({}));  // answers nothing: every node written
  EXPECT_EQ(Bytes(*w), "R\n\tA\n\t\tA1\n\tB\n");
  w->setLabelSelector("noSuchLabel");
  EXPECT_EQ(Bytes(*w), "R\n\tA\n\t\tA1\n\tB\n");

  // Labels as UTF-8 bytes; a label with a line feed spans lines.
  b->setDescription(Str("Bé\nx"));
  w->setWillIncludeRoot(false);
  EXPECT_EQ(Bytes(*w), "A\n\tA1\nB\xc3\xa9\nx\n");

  auto lone = Branch("lone");
  w->setTreeNode(lone);
  EXPECT_EQ(Bytes(*w), "");

  auto dir = std::filesystem::temp_directory_path() / ("zek-treewriter-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  w->setTreeNode(r);
  ASSERT_TRUE(w->writeToFile((dir / "tree.txt").string()));
  std::ifstream in(dir / "tree.txt", std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "A\n\tA1\nB\xc3\xa9\nx\n");
  EXPECT_FALSE(w->writeToFile((dir / "missing" / "tree.txt").string()));
  std::filesystem::remove_all(dir);
}

// Any objects that answer children: a loop among them is written once round.
class LoopNode : public Object {
 public:
  explicit LoopNode(const char16_t* name) : name_(name) {}
  std::weak_ptr<Object> next;
  bool respondsToSelector(std::string_view s) const override { return s == "children"; }
  Id performSelector(std::string_view, const std::vector<Id>&) override { return Array::make({next.lock()}); }
  std::u16string description() const override { return name_; }

 private:
  std::u16string name_;
};

TEST(ZEKTreeWriter, LoopOfPlainObjects) {
  auto a = std::make_shared<LoopNode>(u"a"), b = std::make_shared<LoopNode>(u"b");
  a->next = b;
  b->next = a;
  auto w = ZEKTreeWriter::make();
  w->setTreeNode(a);
  EXPECT_EQ(Bytes(*w), "b\n");  // b's child a is already on the way down
  w->setWillIncludeRoot(true);
  EXPECT_EQ(Bytes(*w), "a\n\tb\n");
}

TEST(ZEKTreeWriter, LabelSelector) {
  auto r = _ZEKTreeCargoBranchNode::make();
  auto kid = _ZEKTreeCargoLeafNode::make();
  auto cargo = Recorder::make({"label"});
  cargo->reply = Str("shown");
  kid->setCargo(Number::make(7));
  r->addChild(kid);
  auto w = ZEKTreeWriter::make();
  w->setTreeNode(r);
  EXPECT_EQ(Bytes(*w), "7\n");
  w->setLabelSelector("parent");  // nodes answer it: the parent's text labels the line
  r->setCargo(Str("top"));
  EXPECT_EQ(Bytes(*w), "top\n");
}

}  // namespace
