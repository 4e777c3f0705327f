// Where the family's service sockets live, and the embedder's default address.
//
// Both read the environment at each call and keep nothing; any thread may
// call them, and neither fails.
#pragma once

#include <filesystem>
#include <string>

namespace orvo::embedder_sdk {

// ORVO_SOCKET_DIR when set and valid UTF-8 (an empty value gives an empty
// path); otherwise the home directory (HOME when set, even empty; else the
// password database's entry when not empty; else "/tmp") joined with
// "orvo/var/sockets".
std::filesystem::path socket_dir();

// "unix://" followed by <socket dir>/orvo_embedder/rpc.sock.
std::string embedder_socket_url();

// <socket dir>/orvo_embedder/rpc.sock as a path.
std::filesystem::path embedder_socket_path();

}  // namespace orvo::embedder_sdk
