// Writes corpus.json: URL inputs with what Node's built-in URL (a WHATWG parser) makes of them.
// The url tests compare the module with these answers. `node make_corpus.mjs --check` fails when
// the checked-in corpus no longer matches what this script and this Node produce.
import { readFileSync, writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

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

const cases = [...inputs].map((input) => {
  try {
    const u = new URL(input);
    return { input, ok: true, href: u.href, protocol: u.protocol, username: u.username,
      password: u.password, hostname: u.hostname, port: u.port, pathname: u.pathname,
      search: u.search, hash: u.hash };
  } catch {
    return { input, ok: false };
  }
});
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
