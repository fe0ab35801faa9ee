// A WMI of the test's own: each query's answer or failure, installed for the fixture's life.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zv/platform/wmi.h"

namespace testsupport {

namespace w = zv::platform::wmi;

// One block shared by the test and the fake's objects, so a test can change an answer after the
// factory is installed. Queries are matched by their exact text, spaces and case included.
struct WmiAnswers {
    w::HRESULT locator = w::WBEM_S_NO_ERROR;
    w::HRESULT connect = w::WBEM_S_NO_ERROR;
    std::map<std::string, w::HRESULT> failures;             // query -> result
    std::map<std::string, std::vector<w::Object>> objects;  // query -> objects
    std::vector<std::string> asked;
};

class FakeWmi {
  public:
    FakeWmi() : m_answers(std::make_shared<WmiAnswers>()) {
        auto answers = m_answers;
        // The factory holds its own share of the answers, so they last as long as anything that
        // uses them. It is one global setting, so two of these fakes must not overlap: the first
        // to go removes the factory for both.
        w::setLocatorFactoryForTesting([answers](std::unique_ptr<w::Locator>* out) {
            // Negative results are failures, as with any HRESULT; the other codes go on to a
            // working locator.
            if (answers->locator < 0) return answers->locator;
            *out = std::make_unique<Locator>(answers);
            return w::WBEM_S_NO_ERROR;
        });
    }
    ~FakeWmi() { w::setLocatorFactoryForTesting(nullptr); }
    WmiAnswers& answers() { return *m_answers; }

  private:
    struct Services final : w::Services {
        explicit Services(std::shared_ptr<WmiAnswers> a) : answers(std::move(a)) {}
        w::HRESULT execQuery(std::string_view, std::string_view query,
                             std::vector<w::Object>* objects) override {
            const std::string q(query);
            // Noted before the answer is chosen, so failed queries are listed too.
            answers->asked.push_back(q);
            if (auto f = answers->failures.find(q); f != answers->failures.end()) return f->second;
            // A query nobody prepared succeeds and leaves the caller's list as it was, which reads
            // as a machine without such objects.
            if (auto o = answers->objects.find(q); o != answers->objects.end())
                *objects = o->second;
            return w::WBEM_S_NO_ERROR;
        }
        std::shared_ptr<WmiAnswers> answers;
    };
    struct Locator final : w::Locator {
        explicit Locator(std::shared_ptr<WmiAnswers> a) : answers(std::move(a)) {}
        w::HRESULT connectServer(std::string_view, std::unique_ptr<w::Services>* s) override {
            if (answers->connect < 0) return answers->connect;
            *s = std::make_unique<Services>(answers);
            return w::WBEM_S_NO_ERROR;
        }
        std::shared_ptr<WmiAnswers> answers;
    };
    std::shared_ptr<WmiAnswers> m_answers;
};

// Builds one object with the three properties a service query would be read for: name, start mode
// and whether it runs.
inline w::Object service(const std::string& name, const std::string& mode, bool started) {
    w::Object o;
    o.set("Name", w::Variant::string(name));
    o.set("StartMode", w::Variant::string(mode));
    o.set("Started", w::Variant::boolValue(started));
    return o;
}

}  // namespace testsupport
