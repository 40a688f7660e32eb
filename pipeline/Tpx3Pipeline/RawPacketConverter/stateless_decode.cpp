/*
 * Defines out of line the throw every ViewOnce instantiation shares for a repeated CreateView.
 */
#include "Tpx3Pipeline/RawPacketConverter/stateless_decode.hpp"

namespace Tpx3Pipeline::RawPacketConverter::detail {

void ThrowViewAlreadyCreated() { throw std::logic_error("View has already been created!"); }

}  // namespace Tpx3Pipeline::RawPacketConverter::detail
