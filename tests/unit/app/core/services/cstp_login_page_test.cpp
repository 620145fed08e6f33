// The gateway login's page scans and request texts, by table.
#include "app/core/services/cstp_login_page.h"

#include <gtest/gtest.h>

using namespace cstp_login_page;

namespace {

// Runs the header values through a fresh jar and joins the result, so a test sees collecting and
// formatting as one step.
QString Line(const QList<QByteArray>& setCookies) {
  CookieJar jar;
  collectSetCookies(setCookies, jar);
  return cookieLine(jar);
}

TEST(CstpLoginPage, CookiesKeepTheirFirstPlaceAndDropAttributes) {
  // The later a=3 replaces the value of a=1 but keeps its place ahead of b. Text after the first
  // semicolon is cut, and entries without a name or an equals sign are dropped. Outer spaces go,
  // while those around the equals sign stay.
  EXPECT_EQ("a=3; b = 2", Line({"a=1; path=/; Secure", "=nameless", "no-equals", " b = 2 ; x", "a=3"}));
  EXPECT_EQ("", Line({}));

  // The same jar is used for both steps: the empty webvpn counts as no session, and the later
  // value must overwrite it for the jar to become usable.
  CookieJar jar;
  collectSetCookies({"webvpn=; expires=Thu, 01 Jan 1970 22:00:00 GMT"}, jar);
  EXPECT_FALSE(webvpnCookieJar(jar)) << "a cleared session";
  collectSetCookies({"webvpncontext=ctx", "webvpn=AKxAFq943XyJVEmv="}, jar);
  // Base64 padding is part of the value.
  EXPECT_EQ("webvpn=AKxAFq943XyJVEmv=; webvpncontext=ctx", webvpnCookieJar(jar).value_or("none"));
  // The cookie name must match whole and in its exact case, so neither webvpnc nor Webvpn counts
  // as a session.
  CookieJar other;
  collectSetCookies({"webvpnc=x", "Webvpn=y"}, other);
  EXPECT_FALSE(webvpnCookieJar(other));
}

TEST(CstpLoginPage, XmlPieces) {
  EXPECT_EQ("a&amp;b&lt;c&gt;&quot;d&apos;", xmlEscape("a&b<c>\"d'"));
  // The first element is copied verbatim, with its attributes and line break, and the second is
  // ignored.
  EXPECT_EQ("<opaque is-for=\"sg\">\n<x/></opaque>",
            opaqueElement("<a><opaque is-for=\"sg\">\n<x/></opaque><opaque>2</opaque>"));
  // Tag names are matched in lower case here; without a match an empty default element comes back
  // instead of empty text.
  EXPECT_EQ("<opaque is-for=\"sg\"></opaque>", opaqueElement("<OPAQUE>case</OPAQUE>"));
  // Two conditions must hold: the reply's type is complete, and the token is not blank after
  // trimming. The missing closing tag of r shows that this is a text scan and needs no well-formed
  // XML.
  EXPECT_EQ("tok", completedSessionToken("<r type=\"complete\"><session-token> tok </session-token>").value_or("none"));
  EXPECT_FALSE(completedSessionToken("<r type=\"complete\"><session-token>  </session-token>"));
  EXPECT_FALSE(completedSessionToken("<r type=\"auth-request\"><session-token>tok</session-token>"));
  EXPECT_TRUE(isXmlAuthRequest("<config-auth type=\"auth-request\">"));
  EXPECT_FALSE(isXmlAuthRequest("<config-auth type=\"complete\">"));
}

TEST(CstpLoginPage, FormScans) {
  // Attribute order and letter case do not matter, but the field's name must be csrf_token in
  // full.
  EXPECT_EQ("t1", csrfToken("<input name=\"csrf_token\" type=\"hidden\" value=\"t1\">"));
  EXPECT_EQ("t2", csrfToken("<INPUT VALUE=\"t2\" type=\"hidden\" NAME=\"csrf_token\">"));
  EXPECT_EQ("", csrfToken("<input name=\"csrf\" value=\"x\">"));

  // A form without an action gives no value, while a blank action gives an empty text. The "none"
  // default keeps the two apart, which matters because formPostAddress also has to deal with both.
  EXPECT_FALSE(formAction("<form method=\"post\">"));
  EXPECT_EQ("", formAction("<form action=\"  \">").value_or("none"));
  EXPECT_EQ("/+webvpn+/index.html", formAction("<FORM ACTION=\" /+webvpn+/index.html \">").value_or("none"));

  const OrderedTextMap hidden = hiddenFields(
      "<input type=\"hidden\" name=\"a\" value=\"1\">"
      "<input type=\"text\" name=\"shown\" value=\"x\">"
      "<input name=\"untyped\" value=\"x\">"
      "<input TYPE=\"Hidden\" name=\"b\">"
      "<input type=\"hidden\" value=\"nameless\">"
      "<input type=\"hidden\" name=\"\" value=\"empty-name\">"
      "<input type=\"hidden\" name=\"c\" value=\"&amp;raw\">"
      "<input type=\"hidden\" name=\"a\" value=\"2\">");
  // Field a keeps its first position with its last value, 2. A hidden field without a value is
  // sent empty, entities stay undecoded, and inputs that are not hidden or have no name are left
  // out.
  const QList<QPair<QString, QString>> expected = {{"a", "2"}, {"b", ""}, {"c", "&amp;raw"}};
  EXPECT_EQ(expected, hidden.entries());
}

TEST(CstpLoginPage, ScriptRedirects) {
  // The port, directory and query are there to show what a relative target inherits: a.html keeps
  // the port and /dir/, /b keeps the port, and //other.example/e keeps just the scheme. The old
  // query is dropped in each of these.
  const QUrl here("https://gw.example:8443/dir/page.html?x=1");
  struct Case {
    const char* page;
    const char* target;  // "" = none
  } cases[] = {
      {"document.location.replace( 'a.html' )", "https://gw.example:8443/dir/a.html"},
      {"document.location.href = \"/b\"", "https://gw.example:8443/b"},
      {"window.location.replace(\"https://other.example/c\")", "https://other.example/c"},
      {"location.href='d?y=2'", "https://gw.example:8443/dir/d?y=2"},
      {"window.location = '//other.example/e'", "https://other.example/e"},
      {"<meta http-equiv=\"Refresh\" content=\"5; URL=/f.html\">", "https://gw.example:8443/f.html"},
      {"<meta http-equiv=refresh content=0;url=g>", "https://gw.example:8443/dir/g"},
      // The first pattern in order wins, not the first in the page.
      {"<meta http-equiv=\"refresh\" content=\"0; url=/meta\"> location.href = '/script'",
       "https://gw.example:8443/script"},
      // A blank capture falls through to the next pattern.
      {"location.replace(' ') location = '/next'", "https://gw.example:8443/next"},
      {"location.reload()", ""},
      {"<meta http-equiv=\"refresh\" content=\"url=/nodelay\">", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    const std::optional<QUrl> target = parseJsRedirect(c.page, here);
    // Qt treats a null and an empty QString as equal, so a table entry of "" matches a page
    // without a redirect.
    EXPECT_EQ(QString(c.target), target ? target->toString() : QString());
  }
}

TEST(CstpLoginPage, SameUri) {
  // Host case, the fragment and a spelled-out default port make no difference, so https without a
  // port equals port 443. Scheme, any other port, path case and query all count.
  const QUrl a("https://GW.example/p?q=1#frag");
  EXPECT_TRUE(sameUri(a, QUrl("https://gw.example:443/p?q=1#other")));
  EXPECT_TRUE(sameUri(QUrl("http://h/p"), QUrl("http://h:80/p")));
  EXPECT_FALSE(sameUri(a, QUrl("https://gw.example:8443/p?q=1")));
  EXPECT_FALSE(sameUri(a, QUrl("http://gw.example/p?q=1")));
  EXPECT_FALSE(sameUri(a, QUrl("https://gw.example/p?q=2")));
  EXPECT_FALSE(sameUri(a, QUrl("https://gw.example/P?q=1")));
  EXPECT_FALSE(sameUri(a, QUrl("https://gw.example/p")));
}

// A script redirect found on a page, as the page fetch takes it: on over https, on another
// host the login moves there, anything else ends the attempt.
TEST(CstpLoginPage, ScriptRedirectHops) {
  // The hop is judged against this address. A change of port on the same host is still followed,
  // and plain http is refused even for the same host and path. A target that differs by its
  // fragment alone stops, since following it would load the same page again.
  const QUrl here("https://gw.example:8443/+CSCOE+/logon.html?tgroup=a");
  struct Case {
    const char* page;
    ScriptHop hop;
  } cases[] = {
      {"location.href = 'real.html'", ScriptHop::follow},
      {"location.href = 'https://GW.example:9443/other-port'", ScriptHop::follow},
      {"document.location.replace('https://other.example:8443/+CSCOE+/logon.html')", ScriptHop::moveHost},
      {"window.location = '//Other.Example/logon'", ScriptHop::moveHost},
      {"<meta http-equiv=\"refresh\" content=\"0; url=HTTPS://other.example/\">", ScriptHop::moveHost},
      {"location.href = 'http://other.example/logon'", ScriptHop::refuse},
      {"location.href = 'http://gw.example:8443/+CSCOE+/logon.html?tgroup=a'", ScriptHop::refuse},
      {"location.href = 'javascript:void(0)'", ScriptHop::refuse},
      {"location.href = 'https:///no-host'", ScriptHop::refuse},
      {"location.href = 'file:///etc/passwd'", ScriptHop::refuse},
      {"location.href = '#top'", ScriptHop::stop},
      {"location.href = 'https://gw.example:8443/+CSCOE+/logon.html?tgroup=a#x'", ScriptHop::stop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    const std::optional<QUrl> target = parseJsRedirect(c.page, here);
    // Has to be an assertion that ends the test, because the next line dereferences the target.
    ASSERT_TRUE(target);
    EXPECT_EQ(int(c.hop), int(scriptRedirectHop(here, *target))) << target->toString().toStdString();
  }
}

// Where the form posts, and which of those the login may send to at all (https to a host).
TEST(CstpLoginPage, FormPostAddresses) {
  // Used for a blank action in the table, and for a missing one when the flag is false. With the
  // flag true and no action, the post stays on the current host: at the page's own address if that
  // is already under /+webvpn+/, otherwise at /+webvpn+/index.html there.
  const QUrl fallback("https://gw.example:8443/+webvpn+/index.html");
  struct Case {
    const char* page;
    const char* current;
    bool tg;
    const char* post;
    bool sent;
  } cases[] = {
      {"<form action=\"login\">", "https://gw.example:8443/dir/logon.html", false,
       "https://gw.example:8443/dir/login", true},
      {"<form action=\"https://sso.example:9443/take?x=1\">", "https://gw.example:8443/logon", false,
       "https://sso.example:9443/take?x=1", true},
      {"<form action=\"//sso.example/take\">", "https://other.example/logon", false,
       "https://sso.example/take", true},
      {"<form action=\"  \">", "https://other.example/logon", true,
       "https://gw.example:8443/+webvpn+/index.html", true},
      {"<form method=\"post\">", "https://other.example/logon", false,
       "https://gw.example:8443/+webvpn+/index.html", true},
      {"<form>", "https://other.example/+webvpn+/start?x=1", true,
       "https://other.example/+webvpn+/start?x=1", true},
      {"<form>", "https://other.example:9443/logon", true,
       "https://other.example:9443/+webvpn+/index.html", true},
      {"<form>", "https://other.example/logon", true, "https://other.example/+webvpn+/index.html", true},
      {"<form action=\"http://gw.example:8443/take\">", "https://gw.example:8443/logon", false,
       "http://gw.example:8443/take", false},
      {"<form action=\"javascript:submit()\">", "https://gw.example:8443/logon", false,
       "javascript:submit()", false},
      {"<form action=\"https:///take\">", "https://gw.example:8443/logon", false, "https:///take", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.page) + " at " + c.current);
    // The address is resolved first and judged separately: http, javascript and hostless results
    // come back unchanged, and isHttpsToHost is what rejects them. A caller must therefore ask it
    // before sending the form.
    const QUrl post = formPostAddress(c.page, QUrl(c.current), fallback, c.tg);
    EXPECT_EQ(QString(c.post), post.toString());
    EXPECT_EQ(c.sent, isHttpsToHost(post));
  }
}

TEST(CstpLoginPage, FormBodyPercentEncoding) {
  // A space becomes %20 and not a plus sign, and the marks ~*'()!-_. pass through as they are.
  EXPECT_EQ("a%20b%26c~*'()!-_.", percentEncode("a b&c~*'()!-_."));
  // Encoding works on UTF-8 bytes, so the one letter ü becomes the two escapes %C3%BC.
  EXPECT_EQ("%C3%BC%2B%2F%3D%25%0A", percentEncode(QString::fromUtf8("ü+/=%\n")));
  // Setting username again replaces u with me but leaves it ahead of the other fields. Names are
  // encoded like values, and an empty value still sends its name and equals sign.
  OrderedTextMap form;
  form.set("username", "u");
  form.set("k y", "v&w");
  form.set("username", "me");
  form.set("empty", "");
  EXPECT_EQ("username=me&k%20y=v%26w&empty=", formBody(form));
}

}  // namespace
