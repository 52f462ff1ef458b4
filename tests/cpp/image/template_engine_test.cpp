// The template engine against Jinja2: tests/cpp/image/fixtures/template_cases.json holds
// small templates and the WGSL templates under representative contexts, each with the
// text Jinja2 renders (python3 tools/gen_template_fixture.py; tests/py checks it is current).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <thread>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "compiler_messages.h"
#include "image/shaders/source.h"
#include "image/shaders/template_engine.h"
#include "result_assertions.h"

namespace dl {
namespace {

// Reads the whole file into memory and parses it as ordered JSON, so object members keep the order
// of the file; the template lists and records built from it inherit that order. A file that cannot
// be opened leaves an empty text, on which parse throws instead of giving an empty fixture.
nlohmann::ordered_json load_fixture() {
    std::ifstream in(std::string(DL_SOURCE_DIR) + "/tests/cpp/image/fixtures/template_cases.json");
    std::stringstream s;
    s << in.rdbuf();
    return nlohmann::ordered_json::parse(s.str());
}

// The function-local static is parsed on the first call and then shared by the tests that compare
// with Jinja2. The reference stays valid for the rest of the run, so callers may keep references
// into it.
const nlohmann::ordered_json& fixture() {
    static const nlohmann::ordered_json f = load_fixture();
    return f;
}

// Converts by JSON type and calls itself for the items of arrays and the members of objects, so
// nested contexts keep their shape. A record is a list of key and value pairs appended in fixture
// order.
tmpl::Value to_value(const nlohmann::ordered_json& j) {
    if (j.is_boolean()) return tmpl::Value(j.get<bool>());
    if (j.is_string()) return tmpl::Value(j.get<std::string>());
    if (j.is_number_integer()) return tmpl::Value(j.get<std::int64_t>());
    if (j.is_array()) {
        tmpl::ValueList l;
        for (const auto& item : j) l.push_back(to_value(item));
        return tmpl::Value(std::move(l));
    }
    if (j.is_object()) {
        tmpl::ValueRecord r;
        for (const auto& [k, v] : j.items()) r.emplace_back(k, to_value(v));
        return tmpl::Value(std::move(r));
    }
    // Null lands here, and so does a number with a fraction: 1.5 in a fixture context would reach
    // the template as none, because the number test above accepts integers alone.
    return tmpl::Value::none();
}

// The top level becomes the variable names of the render, and the values below it go through
// to_value. A null or an empty object gives an empty context.
tmpl::Context to_context(const nlohmann::ordered_json& j) {
    tmpl::Context c;
    for (const auto& [k, v] : j.items()) c[k] = to_value(v);
    return c;
}

// Splits at newlines and drops them. An empty text gives no lines, and a newline at the very end
// adds none: "a\nb\n" and "a\nb" both give two lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A render that differs from Jinja2's, briefly: the first differing line of both texts with
// two lines around it, and the tool that rewrites the fixture when a template has changed.
std::string first_differences(const std::string& jinja2, const std::string& ours) {
    const auto expected = lines_of(jinja2);
    const auto rendered = lines_of(ours);
    // Index from 0 of the first line that differs. When one text is the beginning of the other,
    // the loop stops at the size of the shorter one, so this can be one past the end of either
    // list.
    std::size_t at = 0;
    while (at < expected.size() && at < rendered.size() && expected[at] == rendered[at]) ++at;
    std::ostringstream out;
    const auto show = [&](const char* title, const std::vector<std::string>& lines) {
        // A text with no line at that index gets the note in its title, since no line of it can
        // carry the ">" mark.
        out << title << (at < lines.size() ? "" : " (ends before it)") << ":\n";
        for (std::size_t i = at < 2 ? 0 : at - 2; i < std::min(lines.size(), at + 3); ++i)
            out << (i == at ? " > " : "   ") << std::setw(4) << (i + 1) << " | " << lines[i] << "\n";
    };
    out << "the render differs from Jinja2's from line " << (at + 1) << "\n";
    show("Jinja2's (the fixture)", expected);
    show("this engine's", rendered);
    out << "if the template changed, regenerate the fixture: python3 tools/gen_template_fixture.py";
    return out.str();
}

// Each case brings its own set of templates, so it gets an environment of its own and cannot see
// the names of another case. A wrong text is a non-fatal failure and the loop goes on to the next
// case; a failed build or render ends the test, as there is no text to compare.
TEST(TemplateEngine, SmallTemplatesRenderAsJinja2) {
    const auto& cases = fixture().at("cases");
    // Guards against a fixture that lost its cases: with an empty list the loop would pass without
    // comparing anything.
    ASSERT_GT(cases.size(), 20u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at("name").get<std::string>());
        std::vector<std::pair<std::string, std::string>> templates;
        for (const auto& [name, text] : c.at("templates").items())
            templates.emplace_back(name, text.get<std::string>());
        auto env = tmpl::Environment::build(templates);
        ASSERT_TRUE(env.ok()) << env.error().to_string();
        auto out = env->render(c.at("render").get<std::string>(), to_context(c.at("context")));
        ASSERT_TRUE(out.ok()) << out.error().to_string();
        const auto expected = c.at("expected").get<std::string>();
        if (*out != expected) ADD_FAILURE() << first_differences(expected, *out);
    }
}

// These cases hold a template name and a context but no template text; the text comes from the
// templates behind render_shader_template. Changing a template's output therefore fails here until
// the fixture is regenerated.
TEST(TemplateEngine, ShaderTemplatesRenderAsJinja2) {
    const auto& cases = fixture().at("shader_renders");
    ASSERT_GT(cases.size(), 10u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at("name").get<std::string>());
        auto out = render_shader_template(c.at("render").get<std::string>(), to_context(c.at("context")));
        ASSERT_TRUE(out.ok()) << out.error().to_string();
        const auto expected = c.at("expected").get<std::string>();
        if (*out != expected) ADD_FAILURE() << first_differences(expected, *out);
    }
}

// Each template is wrong in a way that must show while the environment is built, before any render
// is asked for. The expected message is searched for as a part of the error text, so the place
// reported around it is not checked here.
TEST(TemplateEngine, SyntaxErrorsAndMissingTemplatesFailTheBuild) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> templates;
        const char* message;
    };
    // In "misspelt end inside" the inner for is complete, with its own else and endfor, so the bad
    // tag is met by the outer if. The expected list must then name elif, else and endif, not the
    // tags of the for. A stray end tag with nothing open is an unknown statement and gets no such
    // list.
    const std::vector<Case> cases = {
            {"unclosed if", {{"t", "{% if x %}a"}}, "missing end tag ('endif' expected)"},
            {"unclosed else", {{"t", "{% if x %}a{% else %}b"}}, "missing end tag ('endif' expected)"},
            {"unclosed for", {{"t", "{% for x in y %}a"}}, "missing end tag ('endfor' expected)"},
            {"unknown statement", {{"t", "{% include 'x' %}"}}, "unknown statement 'include'"},
            {"unclosed tag", {{"t", "a {{ x "}}, "unclosed tag"},
            {"missing parent", {{"t", "{% extends 'nowhere' %}"}}, "'nowhere' not found"},
            {"missing import", {{"t", "{% import 'lib' as lib %}"}}, "'lib' not found"},
            {"stray end", {{"t", "{% endfor %}"}}, "unknown statement 'endfor'"},
            {"misspelt end",
             {{"t", "{% for x in y %}{% endfro %}"}},
             "unknown statement 'endfro' ('else' or 'endfor' expected)"},
            {"misspelt end inside",
             {{"t", "{% if x %}{% for y in z %}{% else %}{% endfor %}{% endfi %}"}},
             "unknown statement 'endfi' ('elif', 'else' or 'endif' expected)"},
            {"bad expression", {{"t", "{{ a + }}"}}, "expected an expression"},
            {"unknown filter", {{"t", "{{ a|upper }}"}}, "unknown filter 'upper'"},
            {"block twice", {{"t", "{% block a %}{% endblock %}{% block a %}{% endblock %}"}}, "defined twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto env = tmpl::Environment::build(c.templates);
        ASSERT_FALSE(env.ok());
        EXPECT_EQ(env.error().code(), ErrorCode::InvalidInput);
        EXPECT_NE(env.error().to_string().find(c.message), std::string::npos) << env.error().to_string();
    }
}

// These templates are well formed and build; the failure appears when the tag runs. With an empty
// context, "t" reads a member of an undefined name and "u" calls one, while "v" passes a macro an
// argument b it does not declare.
TEST(TemplateEngine, RenderErrors) {
    auto env = tmpl::Environment::build(
            {{"t", "{{ missing.member }}"}, {"u", "{{ f() }}"}, {"v", "{% macro m(a) %}{% endmacro %}{{ m(b=1) }}"}});
    ASSERT_TRUE(env.ok());
    for (const char* name : {"t", "u", "v"}) {
        auto out = env->render(name, {});
        ASSERT_FALSE(out.ok()) << name;
        EXPECT_EQ(out.error().code(), ErrorCode::InvalidInput);
    }
    // An unknown template name is an ordinary error result, as the other failures are.
    EXPECT_FALSE(env->render("absent", {}).ok());
    // The registry's failures keep the engine's message.
    auto missing = render_shader_template("absent.wgsl", {});
    ASSERT_FALSE(missing.ok());
    // The same kind of failure has another code at this level: the engine reports InvalidInput,
    // while the shader function reports TemplateRenderFailed and puts its own lead before the
    // engine's message.
    EXPECT_EQ(missing.error().code(), ErrorCode::TemplateRenderFailed);
    EXPECT_EQ(missing.error().to_string(), "Shader template engine failed to render: template 'absent.wgsl' not found");
}

// The shader templates as embedded, each changed by `edit`.
std::vector<std::pair<std::string, std::string>> shader_templates_with(
        const std::vector<std::pair<std::string, std::string>>& edits) {
    std::vector<std::pair<std::string, std::string>> templates;
    for (std::string_view name : shader_template_names())
        templates.emplace_back(std::string(name), std::string(embedded_shader_template(name)));
    // An edit whose name is already in the set replaces that text in place, and any other name is
    // appended. So "blit.wgsl" with an empty text blanks the real template, while "orphan.wgsl"
    // adds one.
    for (const auto& [name, text] : edits) {
        auto same = std::find_if(templates.begin(), templates.end(), [&](const auto& t) { return t.first == name; });
        if (same == templates.end())
            templates.emplace_back(name, text);
        else
            same->second = text;
    }
    return templates;
}

TEST(TemplateEngine, ShaderTemplateErrorsNameTheTemplateAndTheLine) {
    // A misspelt end tag in a real template: the build fails naming the file and the line.
    std::string morphological(embedded_shader_template("morphological.wgsl"));
    // The last end tag of the file is taken, so the line expected below lies deep in a real
    // template and not near its top.
    const std::size_t end_tag = morphological.rfind("{% endblock %}");
    ASSERT_NE(end_tag, std::string::npos);
    // Lines count from 1: the newlines before the tag, plus one. The replacement stays within that
    // line, so the number holds for the changed text too.
    const auto end_line = 1 + std::count(morphological.begin(), morphological.begin() + end_tag, '\n');
    // 14 is the length of "{% endblock %}". The new tag is one character shorter, which is why the
    // length replaced is given separately from the text.
    morphological.replace(end_tag, 14, "{% endblok %}");
    auto built = build_shader_templates(shader_templates_with({{"morphological.wgsl", morphological}}));
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().code(), ErrorCode::TemplateRenderFailed);
    EXPECT_EQ(built.error().to_string(),
              "Shader template engine failed to render: morphological.wgsl, line " + std::to_string(end_line) +
                      ": unknown statement 'endblok' ('endblock' expected)\n    {% endblok %}");

    // Failures while rendering name the line of the tag that failed, in the template
    // that holds it (a parent's, a macro's), and the template rendered when no tag ran.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> templates;
        const char* message;
    };
    const std::vector<Case> cases = {
            {"a value",
             {{"t.wgsl", "a\n\n  {{ missing.member }}"}},
             "t.wgsl, line 3: 'missing' is undefined (reading .member)\n    {{ missing.member }}"},
            {"a parent's block",
             {{"base.wgsl", "{% block b %}\n{% for x in 3 %}{% endfor %}{% endblock %}"},
              {"t.wgsl", "{% extends 'base.wgsl' %}"}},
             "base.wgsl, line 2: value is not iterable\n    {% for x in 3 %}{% endfor %}{% endblock %}"},
            {"a macro",
             {{"lib.wgsl", "{% macro m() %}\n{{ -'a' }}{% endmacro %}"},
              {"t.wgsl", "{% import 'lib.wgsl' as lib %}\n{{ lib.m() }}"}},
             "lib.wgsl, line 2: unary minus needs a number\n    {{ -'a' }}{% endmacro %}"},
            {"after a macro",
             {{"t.wgsl", "{% macro m() %}x{% endmacro %}\n{{ m() ~ -'a' }}"}},
             "t.wgsl, line 2: unary minus needs a number\n    {{ m() ~ -'a' }}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The build has to succeed here, since the faults are meant to show up in the render
        // below.
        DL_ASSERT_OK_AND_ASSIGN(const tmpl::Environment environment, build_shader_templates(c.templates));
        auto rendered = environment.render_with_places("t.wgsl", {});
        ASSERT_FALSE(rendered.ok());
        // render_with_places on an environment gives the engine's own error; template_failure
        // turns it into the form with the shader lead, which is what gets compared.
        EXPECT_EQ(template_failure(rendered.error()).to_string(),
                  std::string("Shader template engine failed to render: ") + c.message);
    }
}

TEST(TemplateEngine, ASlipIsReportedOnceAndTheOtherTemplatesAreNotReached) {
    // One misspelt end tag in one template of the set: the first request reports it at
    // its template and line, every later one (any template) says it was not reached.
    std::string morphological(embedded_shader_template("morphological.wgsl"));
    const std::size_t end_tag = morphological.rfind("{% endblock %}");
    ASSERT_NE(end_tag, std::string::npos);
    const std::string line =
            std::to_string(1 + std::count(morphological.begin(), morphological.begin() + end_tag, '\n'));
    morphological.replace(end_tag, 14, "{% endblok %}");
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> templates;
        std::string first;  // after "Shader template engine failed to render: "
        // What each request after the first gets: it names the place of the slip but does not
        // repeat the message or the source line.
        std::string later;
    };
    const std::vector<Case> cases = {
            {"a slip in a shader template", shader_templates_with({{"morphological.wgsl", morphological}}),
             "morphological.wgsl, line " + line +
                     ": unknown statement 'endblok' ('endblock' expected)\n    {% endblok %}",
             "not reached: morphological.wgsl, line " + line + " failed first"},
            {"a missing parent", shader_templates_with({{"orphan.wgsl", "\n{% extends 'nowhere.wgsl' %}"}}),
             "orphan.wgsl, line 2: template 'nowhere.wgsl' not found\n    {% extends 'nowhere.wgsl' %}",
             "not reached: orphan.wgsl, line 2 failed first"},
    };
    const std::string lead = "Shader template engine failed to render: ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The set remembers that it has reported its slip, even though it is const, so each case
        // needs a new one. Sharing a set between cases would make the second case start with the
        // "later" message.
        const ShaderTemplateSet set(c.templates);
        // blit.wgsl is not the template with the slip. The request fails all the same, because one
        // bad template stops the whole set from being built.
        auto first = set.render_with_places("blit.wgsl", {{"input_is_array", tmpl::Value(false)}});
        ASSERT_FALSE(first.ok());
        EXPECT_EQ(first.error().code(), ErrorCode::TemplateRenderFailed);
        EXPECT_EQ(first.error().to_string(), lead + c.first);
        // morphological.wgsl is among these names on purpose: in the first case it holds the slip
        // itself, and it still gets the short message once the slip has been reported.
        for (const char* name : {"convolution.wgsl", "morphological.wgsl", "blit.wgsl"}) {
            auto later = set.render(name, {});
            ASSERT_FALSE(later.ok()) << name;
            EXPECT_EQ(later.error().code(), ErrorCode::TemplateRenderFailed);
            EXPECT_EQ(later.error().to_string(), lead + c.later) << name;
        }
        // Asking for the environment counts as a request like a render, so it too gets the short
        // message.
        auto environment = set.environment();
        ASSERT_FALSE(environment.ok());
        EXPECT_EQ(environment.error().to_string(), lead + c.later);
    }
    // A set that builds renders as the registry does.
    const ShaderTemplateSet whole(shader_templates_with({}));
    DL_ASSERT_OK_AND_ASSIGN(const std::string blit, whole.render("blit.wgsl", {{"input_is_array", tmpl::Value(true)}}));
    EXPECT_EQ(blit, blit_shader_source(true).value());
}

// The build's check (tools/check_shader_templates): the files of a folder parsed together,
// named by their paths in it; a slip fails it, led by the template's file and line, with the
// message a render gives, also left in the report file that scripts/dev.sh repeats.
TEST(TemplateEngine, TheBuildsCheckNamesASlipAtItsFileAndLine) {
    const std::string lead =
            ": a slip in a shader template; until it is fixed, no shader can be made:\n"
            "Shader template engine failed to render: ";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        std::string slip;  // empty: none
    };
    // In the "none" case notes.txt holds a misspelt tag and the check must still pass, which shows
    // that files without the .wgsl extension are not parsed. The expected slips begin with a slash
    // because the folder's path is put in front of them when compared.
    const std::vector<Case> cases = {
            {"none",
             {{"shared/base.wgsl", "{% block b %}{% endblock %}"},
              {"t.wgsl", "{% extends 'shared/base.wgsl' %}"},
              {"notes.txt", "{% endfi %}"}},
             ""},
            {"a misspelt end tag",
             {{"shared/base.wgsl", "{% block b %}{% endblock %}"}, {"sub/t.wgsl", "a\n{% if x %}\n{% endfi %}"}},
             "/sub/t.wgsl:3" + lead +
                     "sub/t.wgsl, line 3: unknown statement 'endfi' ('elif', 'else' or 'endif' expected)\n"
                     "    {% endfi %}\n"},
            {"a missing parent",
             {{"t.wgsl", "\n{% extends 'nowhere.wgsl' %}"}},
             "/t.wgsl:2" + lead +
                     "t.wgsl, line 2: template 'nowhere.wgsl' not found\n    {% extends 'nowhere.wgsl' %}\n"},
    };
    // The process id keeps test processes running at the same time out of each other's folders.
    const std::filesystem::path base =
            std::filesystem::temp_directory_path() / ("dl_check_shader_templates_" + std::to_string(::getpid()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the files of the previous case. The check parses the folder as a whole, so a
        // leftover sub/t.wgsl would bring its slip into the next case.
        std::filesystem::remove_all(base);
        const std::filesystem::path folder = base / "templates";
        for (const auto& [name, text] : c.files) {
            std::filesystem::create_directories((folder / name).parent_path());
            // The unnamed stream is destroyed at the end of the statement, which writes out and
            // closes the file before the command reads it.
            std::ofstream(folder / name) << text;
        }
        const std::filesystem::path report = base / "slip.txt";
        // An old report is put there first. A run without a slip must remove it, and a run with
        // one must replace it whole, so neither outcome can pass by leaving the file alone.
        std::ofstream(report) << "a slip of an earlier run";
        const test::CommandRun run = test::run_command(std::string(DL_CHECK_SHADER_TEMPLATES) + " " + folder.string() +
                                                       " " + report.string());
        // The checks in both branches are EXPECTs, so a mismatch does not leave the test early and
        // the folder is still removed at the end.
        if (c.slip.empty()) {
            EXPECT_EQ(run.status, 0) << run.output;
            EXPECT_EQ(run.output, "");
            EXPECT_FALSE(std::filesystem::exists(report));
        } else {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.output, folder.string() + c.slip);
            std::ifstream written(report);
            std::stringstream text;
            text << written.rdbuf();
            EXPECT_EQ(text.str(), run.output);
        }
    }
    std::filesystem::remove_all(base);
}

// One empty template is added and one real template is blanked. Both must render to an empty text
// instead of counting as not found, and an unrelated template of the same set must still render
// its code.
TEST(TemplateEngine, AnEmptyTemplateBreaksNoOther) {
    DL_ASSERT_OK_AND_ASSIGN(const tmpl::Environment environment,
                            build_shader_templates(shader_templates_with({{"empty.wgsl", ""}, {"blit.wgsl", ""}})));
    DL_ASSERT_OK_AND_ASSIGN(const std::string empty, environment.render("empty.wgsl", {}));
    EXPECT_EQ(empty, "");
    DL_ASSERT_OK_AND_ASSIGN(const std::string blit, environment.render("blit.wgsl", {}));
    EXPECT_EQ(blit, "");
    DL_ASSERT_OK_AND_ASSIGN(const std::string morphological,
                            environment.render("morphological.wgsl", {{"input_is_array", tmpl::Value(true)}}));
    EXPECT_NE(morphological.find("fn calculate_morphological("), std::string::npos);
}

TEST(TemplateEngine, PlacesNameTheTemplateLines) {
    auto env = tmpl::Environment::build({
            {"base", "A{{ x }}\n{% block b %}base\n{% endblock %}\nZ"},
            {"lib", "{% macro m(v) %}m1 {{ v }}\nm2\n{%- endmacro %}"},
            {"child",
             "{% extends 'base' %}{% import 'lib' as lib %}{% block b %}c1\n{{ lib.m(y) }}\n   {{ multi }}\n"
             "c4{% endblock %}"},
    });
    ASSERT_TRUE(env.ok()) << env.error().to_string();
    // The newline inside multi makes one template line produce two rendered lines, so rendered and
    // template line numbers drift apart from there on.
    const tmpl::Context context = {{"x", tmpl::Value("X")}, {"y", tmpl::Value("Y")}, {"multi", tmpl::Value("p\nq")}};
    auto rendered = env->render_with_places("child", context);
    ASSERT_TRUE(rendered.ok()) << rendered.error().to_string();
    // Recording places must not change the text, so both ways of rendering are compared.
    EXPECT_EQ(rendered->text, *env->render("child", context));
    EXPECT_EQ(rendered->text, "AX\nc1\nm1 Y\nm2\n   p\nq\nc4\nZ");
    EXPECT_EQ(rendered->name, "child");
    struct Row {
        std::size_t line, column;  // in the rendered text, from 0
        const char* template_name;
        int template_line;
        // True where the character was printed by an expression, false where it is the template's
        // own text.
        bool value;
    };
    const std::vector<Row> rows = {
            {0, 0, "base", 1, false},  {0, 1, "base", 1, true},    // "A" and the value of x
            {1, 1, "child", 1, false},                             // the block's text in the child
            {2, 0, "lib", 1, false},   {2, 3, "lib", 1, true},     // a macro's text and its argument
            {3, 1, "lib", 2, false},                               // the macro's second line
            {4, 0, "child", 3, false}, {4, 3, "child", 3, true},   // text, then a value of two lines
            {5, 0, "child", 3, true},  {6, 0, "child", 4, false},  //
            {7, 0, "base", 4, false},  {7, 5, "base", 4, false},   // past the line's end: its last byte
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.line) + ":" + std::to_string(r.column));
        const tmpl::SourcePlace* place = rendered->place_at(r.line, r.column);
        ASSERT_NE(place, nullptr);
        EXPECT_EQ(place->template_name, r.template_name);
        EXPECT_EQ(place->line, r.template_line);
        EXPECT_EQ(place->value, r.value);
    }
    EXPECT_EQ(rendered->place_at(8, 0), nullptr);
    EXPECT_EQ(rendered->template_line({"lib", 1, false}), "{% macro m(v) %}m1 {{ v }}");
    EXPECT_EQ(rendered->template_line({"base", 4, false}), "Z");
    // base has four lines; asking for a fifth gives an empty text and not an error.
    EXPECT_EQ(rendered->template_line({"base", 5, false}), "");
}

// The macro calls itself with no condition to stop it, so the render can return only because the
// engine limits the depth. The limit must come back as an ordinary error.
TEST(TemplateEngine, RecursionIsBounded) {
    auto env = tmpl::Environment::build({{"t", "{% macro m() %}{{ m() }}{% endmacro %}{{ m() }}"}});
    ASSERT_TRUE(env.ok());
    auto out = env->render("t", {});
    ASSERT_FALSE(out.ok());
    EXPECT_NE(out.error().to_string().find("nest too deeply"), std::string::npos);
}

TEST(TemplateEngine, ConcurrentRendersAgree) {
    // Each thread renders every orientation shader; the texts equal a serial rendering.
    std::vector<std::string> serial;
    for (int o = 0; o < kOrientationChangeCount; ++o) {
        DL_ASSERT_OK_AND_ASSIGN(std::string text, modify_orientation_source({true, TextureFormat::RGBA8Unorm,
                                                                             static_cast<OrientationChange>(o)}));
        serial.push_back(std::move(text));
    }
    // Sized before any thread starts and not resized afterwards. Each thread appends to its own
    // element, so the threads need no lock between them.
    std::vector<std::vector<std::string>> results(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < results.size(); ++t) {
        // t is captured by value because the loop goes on changing it while the threads run; the
        // rest is shared by reference and outlives them, as they are joined below.
        threads.emplace_back([&, t] {
            for (int o = 0; o < kOrientationChangeCount; ++o) {
                auto text =
                        modify_orientation_source({true, TextureFormat::RGBA8Unorm, static_cast<OrientationChange>(o)});
                // A failed render still takes its slot, so the later texts stay at the same index
                // as in the serial list and the comparison shows which one failed.
                results[t].push_back(text.ok() ? *text : std::string());
            }
        });
    }
    // Joining comes before the results are read, and also before the vector of threads is
    // destroyed, since destroying a thread that is still joinable ends the program.
    for (auto& th : threads) th.join();
    for (const auto& r : results) EXPECT_EQ(r, serial);
}

// Compares the templates compiled into the program with the source folder in both directions: a
// file that is not embedded, a name without a file and an outdated text each fail it.
TEST(TemplateEngine, RegistryHoldsEveryTemplateFile) {
    auto registry = shader_template_registry();
    ASSERT_TRUE(registry.ok()) << registry.error().to_string();
    // Every file of the templates folder, sorted.
    const std::filesystem::path folder = std::filesystem::path(DL_SOURCE_DIR) / "src/image/shaders/templates";
    std::vector<std::string> files;
    // Subfolders are included, and a file there is named by its path from the folder with forward
    // slashes on every platform, as in "ui/" names.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && entry.path().extension() == ".wgsl")
            files.push_back(entry.path().lexically_relative(folder).generic_string());
    }
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty());
    // These views point into the strings of files, so files must stay unchanged while they are in
    // use.
    const std::vector<std::string_view> expected(files.begin(), files.end());
    const auto names = shader_template_names();
    // Vectors are compared element by element, so the names must also come in sorted order, not
    // just be the same set.
    EXPECT_EQ(std::vector<std::string_view>(names.begin(), names.end()), expected);
    for (auto name : names) {
        EXPECT_TRUE((*registry)->contains(name)) << name;
        // Binary mode keeps line endings as they are on disk, so the comparison below is byte for
        // byte.
        std::ifstream file(folder / name, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        EXPECT_EQ(embedded_shader_template(name), text.str()) << name;
    }
    // Snippets are embedded but not registered as templates.
    EXPECT_FALSE(embedded_shader_template("snippets/clut.wgsl").empty());
    EXPECT_FALSE((*registry)->contains("snippets/clut.wgsl"));
    // The ui skeletons start with their inputs placeholder and wrap the user's code.
    for (auto name : names) {
        if (!name.starts_with("ui/")) continue;
        std::string_view text = embedded_shader_template(name);
        // 16 is the 15 characters of the placeholder plus its newline, so the placeholder must
        // fill the first line alone. A shorter text would give a shorter piece and fail the
        // comparison without throwing.
        EXPECT_EQ(text.substr(0, 16), "{{ ui_inputs }}\n") << name;
        EXPECT_NE(text.find("// MARK: Content\n{{ function_body }}\n// ENDMARK: Content"), std::string_view::npos);
        EXPECT_NE(text.find("{{ helpers }}"), std::string_view::npos);
    }
}

}  // namespace
}  // namespace dl
