#pragma once
// Allocation failure on demand: while switched on, every operator new of the
// calling thread throws std::bad_alloc (this test program replaces the global
// operator new; other threads are not touched).
namespace failing_new {
void FailOnThisThread(bool on);
}  // namespace failing_new
