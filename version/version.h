// The agent name and version that the rendezvous client reports in "bind".
#ifndef ZW_VERSION_VERSION_H_
#define ZW_VERSION_VERSION_H_

namespace version {

inline constexpr const char* AgentString = "skerrow";
inline constexpr const char* AgentVersion = "v1.0.8";

}  // namespace version

#endif  // ZW_VERSION_VERSION_H_
