// zvdialog: shows the windows of our libraries for the process that started it. It reads the
// line protocol on stdin, answers on stdout and ends when stdin closes or QUIT arrives.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <cerrno>

#include "dialog_session.h"
#include "zv/platform/dialog_protocol.h"

namespace {

// Blocks until written: the library reads what we say while it waits for us.
void writeLine(const std::string& line) {
    const std::string data = line + '\n';
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(1, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{1, POLLOUT, 0};
            ::poll(&p, 1, -1);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;  // the library is gone; stdin will tell us to end
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    zvdialog::DialogSession session(writeLine);
    zv::platform::dialog::LineBuffer input;
    ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_NONBLOCK);
    QSocketNotifier notifier(0, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(0, buffer, sizeof buffer);
            if (n > 0) {
                input.feed(buffer, static_cast<std::size_t>(n));
                while (auto line = input.next()) {
                    if (!session.handleLine(*line)) {
                        notifier.setEnabled(false);
                        QApplication::quit();
                        return;
                    }
                }
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            notifier.setEnabled(false);
            QApplication::quit();
            return;
        }
    });
    return QApplication::exec();
}
