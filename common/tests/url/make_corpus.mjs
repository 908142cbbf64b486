// Writes corpus.json: URL inputs with what Node's built-in URL (a WHATWG parser) makes of them.
// The url tests compare the module with these answers. `node make_corpus.mjs --check` fails when
// the checked-in corpus no longer matches what this script and this Node produce.
import { readFileSync, writeFileSync } from 'node:fs';
import { domainToASCII, fileURLToPath } from 'node:url';

const inputs = new Set();
const add = (s) => inputs.add(s);

const hosts = [
  'example.test', 'EXAMPLE.Test', 'a.b.c.d.e', 'x', 'x.', 'a..b', '.a', '-a-.b', 'a_b.test',
  '127.0.0.1', '127.1', '127.0.1', '0x7f.0.0.1', '0x7F.1', '0177.0.0.1', '0177.1', '2130706433',
  '0x7f000001', '017700000001', '0', '0x', '0x.0x', '00', '08', '09', '1.2.3.4.', '1.2.3.4..',
  '1.2.3.4.5', '256.0.0.1', '1.256.0.1', '1.2.3.256', '1.2.65536', '1.16777216', '4294967295',
  '4294967296', '0xffffffff', '0x100000000', '1.2.3.09', 'a.0x', 'a.09', 'a.09.b', 'a.1', '1.a',
  'a.0xg', '0xg', '1e1', '12345678901234567890', '0.0.0.0', '255.255.255.255', '0x7f.0x0.0x0.0x1',
  '%31%32%37.0.0.1', '%41.com', '%2e', 'a%2Eb', 'a%2Fb', 'ex%00.com', '%zz', 'a%', 'a%41%',
  '[::1]', '[::]', '[1:2:3:4:5:6:7:8]', '[1:0:0:2:0:0:0:3]', '[0:0:1:0:0:0:0:0]', '[1::]',
  '[::ffff:1.2.3.4]', '[::1.2.3.4]', '[::ffff:1.2.3]', '[::ffff:1.2.3.4.5]', '[::ffff:01.2.3.4]',
  '[::ffff:256.2.3.4]', '[1:2:3:4:5:6:7:8:9]', '[1::2::3]', '[:1]', '[1:]', '[12345::]',
  '[FEDC:BA98:7654:3210:FEDC:BA98:7654:3210]', '[0:0:0:0:0:0:0:1]', '[1:2:3:4:5:6:1.2.3.4]',
  '[1:2:3:4:5:6:7:1.2.3.4]', '[::1', '::1]', '[g::]', '[::1]x', '[%3A%3A1]',
  'bücher.example', 'BÜCHER.example', 'ÀÉÎÕÜ.test', 'straße.de', 'STRASSE.de', 'я.рф', 'Я.РФ',
  'ёж.test', 'xn--bcher-kva.example', 'XN--BCHER-KVA.example', 'xn--a', 'xn--', 'xn--zca.de',
  'xn--abc', 'xn--41a.xn--p1ai', 'b%C3%BCcher.example', '%C3', '€.com', 'a\u00adb.com',
  'a\u3002b', 'ｅｘａｍｐｌｅ.test', '日本.jp', 'ab×cd.test', 'a÷b.test',
  'a b', 'a<b', 'a>b', 'a^b', 'a|b', 'a"b', 'a`b', 'a{b', 'a}b', "a'b", 'a*b', 'a=b', 'a&b',
  'a!b', 'a$b', 'a;b', 'a,b', 'a+b', 'a(b)', 'a~b', 'a\u007fb', 'a\u0001b',
];
for (const h of hosts) {
  add(`http://${h}/`);
  add(`https://${h}:8443/p?q#f`);
}

// International hosts: words of many scripts, each in some of the spellings a page or a user may
// give it, then forms that only some names allow.
const words = [
  'bücher', 'café', 'ñandú', 'straße', 'łódź', 'þing', 'ĳssel', 'øre', 'œuvre', 'ǆungla', 'ελλάδα',
  'ΕΛΛΆΔΑ', 'σοφία', 'ΣΟΦΊΑ', 'пример', 'ПРИМЕР', 'ёлка', 'україна', 'ђак', 'ձու', 'ქართული',
  'עברית', 'ישראל', 'مثال', 'العربية', 'پاکستان', 'हिन्दी', 'বাংলা', 'தமிழ்', 'ไทย', 'ລາວ', '한국',
  '한국어', 'にほん', 'カタカナ', '日本語', '中国', '中國', 'ኢትዮጵያ', 'ខ្មែរ', 'ලංකා', 'བོད', 'ᠮᠣᠩᠭᠣᠯ',
  'ꦗꦮ', '☃', '💩', '👁👄👁', '♥', 'ⓐⓑ', 'ǅ', 'bück-ер', 'maпa', 'αbc', '中文abc', 'עבר1',
  'مثال١٢', 'مثال12', 'a\u0308b',
];
const spellings = [
  (w) => w,
  (w) => w.toUpperCase(),
  (w) => `www.${w}.example`,
  (w) => `${w}.${['test', 'рф', '中国', 'xn--p1ai', 'COM'][w.length % 5]}`,
  (w) => `${w}\u00ad.test`,
  (w) => `${[...w][0]}\u00ad${[...w].slice(1).join('')}.test`,
  (w) => `${w}\u200d.test`,
  (w) => `${w}\u200c.test`,
  (w) => `${w}\uff0etest`,
  (w) => `${w}\u3002test`,
  (w) => `${encodeURIComponent(w)}.test`,
];
const international = new Set();
words.forEach((w, i) => {
  international.add(w);
  international.add(domainToASCII(w) || `xn--${w}`);
  international.add(domainToASCII(w).toUpperCase());
  for (let k = 0; k < 4; k++) international.add(spellings[1 + ((i + k * 3) % 10)](w));
});
[
  // full-width and compatibility forms
  'ｅｘａｍｐｌｅ.ｃｏｍ', 'ＥＸＡＭＰＬＥ．ＣＯＭ', '１２７.０.０.１', '０ｘ７ｆ.１', 'ﬁle.test', 'ℌello.test',
  'Ⅻ.test', '①②.test', '㎏.test', 'x²y.test', 'ſ.test', 'İstanbul.test', 'K.test', 'Å.test',
  'ｶﾀｶﾅ.test', 'ｘｎ－－ｂｃｈｅｒ－ｋｖａ.test', 'e\u0301cole.test', '\u0301a.test', 'a\u3002b\uff0ec',
  'ａ＃ｂ', 'ａ％ｂ', 'ａ／ｂ', 'ａ＠ｂ', 'ａ：ｂ', 'ａ？ｂ', 'ａ＼ｂ', 'ａ［ｂ', 'ａ＾ｂ', 'ａ｜ｂ', 'ａ＜ｂ',
  'ａ　ｂ', '℀.test', '℁.test', '⑴.test', '⒈.test', 'ａ＿ｂ', 'ａ～ｂ', 'ａ＊ｂ', 'ａ＝ｂ', 'ｂ～ё',
  // ASCII signs that a host may hold, beside letters that need encoding
  'b~ё', 'b_ё', 'b)ё', 'b!ё', 'b$ё', 'b*ё', 'b=ё', 'b&ё', "b'ё", 'b+ё', 'b,ё', 'b;ё',
  // soft hyphens, joiners and code points that map to nothing
  '\u00ad', '\u00ad.test', 'a\u00ad\u00adb', 'a\u200bb.test', 'a\u2060b.test', '\ufeffa.test',
  'a\ufe0fb.test', '♥\ufe0f.test', '👨\u200d👩\u200d👧.test', 'क्\u200dष.test', 'क्\u200cष.test',
  'ن\u200cا.test', 'ب\u200cب.test', 'a\u200cb.test', 'a\u200db.test', '\u200c', '\u200d.test',
  // right-to-left labels and names
  'ישראל.test', 'test.ישראל', 'a.ישראל', 'ישראלa.test', 'aישראל.test', 'עברית-עברית.test',
  'مثال.إختبار', 'مثال٣.test', 'مثال٣3.test', 'abc.مثال', 'ab1.مثال', 'עב\u05b0ר.test',
  '\u05b0עבר.test', 'ع\u0661\u06f1.test', 'א.ב.ג', 'א-1.test', 'à.א', '0à.א', 'א.0à', 'א1',
  // code points no host may hold, and a few unusual ones that it may
  'a\ufffdb', 'a\ue000b', 'a\ufdd0b', 'a\u2028b', 'a\u0085b', 'a\u00a0b', 'a\u3000b', 'a\u0080b',
  '🇩🇪.test', 'a\u0378b', 'a\ud7ffb', '\u0640\u0640.test', 'a\u06ddb', 'a\u00b7b', 'l\u00b7l.test',
  'ᾼ.test', 'ẞ.test', 'ς.test', 'Σ.test', '%EF%BB%BFa.test', '%E2%80%8D.test', '%C3%28.test',
  // encoded labels, valid and not
  'xn--', 'xn--.test', 'xn---', 'xn--a', 'xn--zca', 'xn--ls8h.la', 'xn--n3h.net',
  'xn--80ak6aa92e.com', 'XN--80AK6AA92E.COM', 'xn--ü.com', 'xn--š.com', 'XN--Ü.com',
  'xn--bcher-kva\u00ad.test', 'xn--99999999999a', 'xn--a-ecp.ru', 'xn--ab-ecp.test',
  'xn--bcher-kva.xn--bcher-kva', 'xn--xn--bcher-kva', 'xn--bcher--kva', 'xn--zz', 'xn--0',
  'xn--bcher-kva.', 'xn--b~-2nc', 'xn--4dbrk0ce', 'xn--4dbrk0ce.xn--a', 'xn--mgbh0fb.1',
  'xn--1ch.test', 'xn--bss.test', 'xn--nxasmq6b.test', 'xn--Bcher-kva.test', 'xn--i-7iq',
  'xn--tda', 'xn--1ug', 'xn--0ug', 'xn--0-sfa.xn--4db', 'ab--cd.test', 'a--b', '--a',
  // long labels and names, which DNS would refuse but a URL does not
  `${'ü'.repeat(64)}.test`, `${'a'.repeat(64)}.ü`, `${`${'ü'.repeat(40)}.`.repeat(7)}test`,
  // names that end in a number
  '١٢٧.٠.٠.١', '127.0.0.１', 'ü.1', 'ü.0x1', '1.ü', 'ü.09', 'ü.1.',
].forEach((h) => international.add(h));

// Where Node's URL accepts a name that UTS #46 refuses, the module follows UTS #46 (through ICU):
// Node's hostname, and the rule it misses. Generating fails when Node no longer accepts one.
const nodeDepartures = new Map([
  // In a name that holds right-to-left letters every label begins with a letter, not a digit, and
  // a label that begins with a left-to-right letter holds no right-to-left one (RFC 5893, rules 1
  // and 5).
  ['1.xn--4dbrk0ce', 'bidi'], ['1ab.xn--mgbh0fb', 'bidi'], ['xn--1-2hc4cza.test', 'bidi'],
  ['xn--a-0hc.test', 'bidi'], ['xn--0-sfa.xn--4db', 'bidi'], ['xn--4db.xn--0-sfa', 'bidi'],
  ['xn--9hbcp.xn--8hb.xn--8hb.xn--9hb', 'bidi'],
  // An encoded label must decode to something that is not plain ASCII.
  ['xn--a-', 'ascii'], ['xn--abc-', 'ascii'], ['xn--ss-', 'ascii'],
]);
for (const h of ['1.ישראל', '1ab.مثال', '1עבר.test', 'aא.test', 'xn--a-', 'xn--abc-', 'xn--ss-']) {
  international.add(h);
}

const decorations = [
  (h) => `https://${h}:8443/p?q#f`,
  (h) => `http://u:p@${h}:80/ü/é?ф=ж#☃`,
  (h) => `HTTPS://${h}/a/../b?x#y`,
];
[...international].forEach((h, i) => {
  add(`http://${h}/`);
  add(decorations[i % decorations.length](h));
});

const ports = ['', ':', ':0', ':80', ':443', ':080', ':8080', ':65535', ':65536', ':99999999999',
  ':8a', ':a', ':-1', ':+1', ': 80', ':80:90', ':1.5'];
for (const port of ports) {
  add(`http://example.test${port}/`);
  add(`https://example.test${port}/`);
  add(`http://[::1]${port}/x`);
}

const paths = ['', '/', '//', '/a/b/c', '/a/./b', '/a/../b', '/../a', '/a/..', '/a/.', '/.',
  '/..', '/a/%2e/b', '/a/%2E%2e/b', '/a/.%2e', '/a/%2e.', '/a/..%2f', '/a\\b\\..\\c', '\\a',
  '/a b', '/a"b<c>d`e{f}g^h|i', '/é', '/%C3%A9', '/%zz', '/a?b', '/a#b', '/;x=1', '/a%2fb',
  '/a\tb', '/a\nb', '/a\rb', '/😀', '/~user', '/a//b', '/a/b/', '/...', '/a/.../b'];
for (const path of paths) add(`http://example.test${path}`);

const tails = ['?', '#', '?#', '?a=b&c=d', "?a'b", '?a"b', '?a b', '?a<b>', '?a#b#c', '?é',
  '#a b', '#a`b', '#a"b', '#é', '#a#b', '?a^b{c}|d', '?%zz', '#%zz', '?\u0001', '#\u0001'];
for (const tail of tails) add(`http://example.test/p${tail}`);

const userinfos = ['user@', 'user:pass@', ':pass@', 'user:@', '@', ':@', 'a@b@', 'a:b:c@',
  'us er:pa ss@', 'é:é@', 'a%40b@', 'a/b@', 'a^b:c|d@'];
for (const userinfo of userinfos) add(`http://${userinfo}example.test/`);
add('http://user@/');
add('http://user@:80/');

const schemes = ['http', 'HTTP', 'hTtPs', 'https', 'ftp', 'ws', 'file', 'javascript', 'h+t',
  'mailto', 'data', 'http2'];
for (const scheme of schemes) {
  add(`${scheme}://example.test/`);
  add(`${scheme}:example.test`);
}

const shapes = ['http:example.test', 'http:/example.test', 'http:\\\\example.test', 'http:///x',
  'http:////x', 'http://', 'http:', 'http:/', 'http://?', 'http://#', 'http://:80', '//x/', '/x',
  'x', '', ' ', '1http://x/', '+http://x/', 'http//x', ' http://x/ ', '\u0000http://x/\u001f',
  '\thttp://x/', 'ht\ttp://x/', 'http://ex\nample.test/', 'http://x/\u007f', 'http://x/\u00a0',
  '\u00a0http://x/'];
for (const shape of shapes) add(shape);

// Every printable ASCII character in every part.
for (let code = 0x20; code < 0x7f; code++) {
  const c = String.fromCharCode(code);
  add(`http://u${c}s:p${c}w@example.test/`);
  add(`http://ex${c}ample.test/`);
  add(`http://example.test/a${c}b`);
  add(`http://example.test/?a${c}b`);
  add(`http://example.test/#a${c}b`);
}

const departed = new Set();
const cases = [...inputs].map((input) => {
  let u;
  try {
    u = new URL(input);
  } catch {
    return { input, ok: false };
  }
  const departure = nodeDepartures.get(u.hostname);
  if (departure) {
    departed.add(u.hostname);
    return { input, ok: false, nodeHref: u.href, departure };
  }
  return { input, ok: true, href: u.href, protocol: u.protocol, username: u.username,
    password: u.password, hostname: u.hostname, port: u.port, pathname: u.pathname,
    search: u.search, hash: u.hash };
});
for (const hostname of nodeDepartures.keys()) {
  if (!departed.has(hostname)) {
    console.error(`Node no longer accepts ${hostname}: drop it from nodeDepartures`);
    process.exit(1);
  }
}
const text = `[\n${cases.map((c) => JSON.stringify(c)).join(',\n')}\n]\n`;

const target = fileURLToPath(new URL('corpus.json', import.meta.url));
if (process.argv.includes('--check')) {
  if (readFileSync(target, 'utf8') !== text) {
    console.error('corpus.json is out of date: run node make_corpus.mjs');
    process.exit(1);
  }
} else {
  writeFileSync(target, text);
}
