// kachelfang-clipboard: keeps a picture on the clipboard after the program has
// ended. The program starts it with the picture in our exact form on fd 3;
// it takes the CLIPBOARD selection, answers "K" on fd 3 once it owns it, and
// serves the picture (PNG, BMP, our exact form) until another client takes the
// clipboard. It runs detached: own session, reparented to init, no standard
// streams of the program's.
#include "Offer.h"
#include "clipboard/XSelection.h"
#include "base/Fd.h"

#include <csignal>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr int Channel = 3;

// Memory for the picture that lives as long as we do, in huge pages where the
// system offers them: a screen's picture then costs a few dozen page faults
// instead of thousands. Where faults are dear (a virtual machine), a 4K
// picture took a third of the time to hand over.
char *allocate(qint64 size)
{
    constexpr qint64 Huge = 2 << 20;
    const size_t length = size_t((size + 2 * Huge - 1) / Huge * Huge);
    void *p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    const auto aligned = (quintptr(p) + Huge - 1) & ~quintptr(Huge - 1);
    ::madvise(reinterpret_cast<void *>(aligned), size_t(size), MADV_HUGEPAGE);
    return reinterpret_cast<char *>(aligned);
}

void acknowledge(bool owned)
{
    const char answer = owned ? 'K' : 'E';
    Fd channel(Channel);
    const bool heard = io::WriteAll(channel.get(), &answer, 1);
    channel.reset();
    if (!heard) // the program is gone: the clipboard is not ours to keep
        _exit(1);
}

} // namespace

int main()
{
    std::signal(SIGPIPE, SIG_IGN); // a broken X connection must end us quietly
    if (::fcntl(Channel, F_GETFD) < 0)
        return 2;
    ::close_range(Channel + 1, ~0U, 0);
    if (::chdir("/") != 0)
        return 1;
    // The program reaps this first process at once; the second, reparented to
    // init and without a session leader's right to a terminal, does the work.
    if (::getsid(0) != ::getpid())
        ::setsid();
    const pid_t child = ::fork();
    if (child < 0)
        return 1;
    if (child > 0)
        _exit(0);

    helper::Offer offer;
    try {
        const auto read = [](char *out, qint64 size) { return io::ReadFull(Channel, out, size_t(size)) == size; };
        if (!helper::Receive(read, allocate, offer.form, offer.image))
            return 1;
    } catch (...) {
        return 1;
    }

    xcb::Connection x;
    if (!x.ok()) {
        acknowledge(false);
        return 1;
    }
    xcb_connection_t *c = x.get();
    offer.pngAtom = x.atom("image/png");
    offer.bmpAtom = x.atom("image/bmp");
    offer.exactAtom = x.atom(wire::MimeType);
    const QList<xcb_atom_t> targets = offer.image.isNull()
                                          ? QList<xcb_atom_t>()
                                          : QList<xcb_atom_t>{offer.pngAtom, offer.bmpAtom, offer.exactAtom};
    xsel::Owner owner(c, x.window(), targets, [&offer](xcb_atom_t target, QByteArray &data, xcb_atom_t &type) {
        return offer.convert(target, data, type);
    });
    bool owned = owner.acquire();
    if (owned && offer.image.isNull()) // an empty picture: the clipboard stays empty
        owned = owner.release();
    acknowledge(owned);
    if (owned)
        owner.serve();
    // A round trip before leaving: the server drops requests still unread at
    // the disconnect, such as the empty piece that ends a transfer.
    xcb::Sync(c);
    return 0;
}
