#pragma once
// The user at the other end of a TCP connection, when that end is on this host.
// A peer on the loopback address is another local process, and another local
// user unless shown otherwise: unlike a Unix socket, TCP carries no credentials,
// so the owner of the peer's socket is looked up in the kernel's socket table
// (sock_diag over netlink) by the connection's two addresses.
#include <sys/types.h>

namespace zek::ipc {

// 0 and the uid owning the peer's socket of the connected TCP socket `fd`,
// found as an established connection whose two ends match exactly and that a
// process still holds; ENOENT when no such socket of this host (and network
// namespace) is that peer (it is elsewhere, or has closed); another errno value
// when the table cannot be asked. `inode` (when given): the peer's socket's
// inode, by which the process holding it can be found.
int LocalTcpPeerUid(int fd, uid_t* uid, unsigned long* inode = nullptr);

}  // namespace zek::ipc
