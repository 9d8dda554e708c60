#pragma once
// What the desktop has stored about screenshots by programs outside a sandbox,
// in xdg-desktop-portal's permission store; GNOME's portal asks only while
// nothing is stored, and refuses at once after a stored no.

namespace portal {

enum class Permission { Unknown, Open, Granted, Denied, AskEachTime };
Permission StoredPermission();
// Forgets the stored answer, so that the desktop asks again; false when the
// store cannot be reached.
bool ForgetPermission();

} // namespace portal
