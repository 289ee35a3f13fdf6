#!/usr/bin/python3
"""The examples an operator copies from README.md and the manual page load as written: the
Prometheus configurations pass promtool and name the job the shipped rules select; the web
configurations start the real service, which admits the documented user with the hash the
documented command makes; the https scrape config scrapes the web configuration beside it in a real
Prometheus; the option lists match the usage listing. Only the paths are rewritten (to files made
in a temporary folder), the placeholder hashes replaced, and the targets pointed at loopback.

    /usr/bin/python3 tests/e2e/test_documents.py --exporter build/asan/src/quenlor-exporter [unittest args]
"""

import base64
import itertools
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import urllib.error
import urllib.request

sys.dont_write_bytecode = True

import bcrypt  # noqa: E402  (python3-bcrypt)
import yaml  # noqa: E402  (python3-yaml)

import harness  # noqa: E402
from harness import (  # noqa: E402
    METRIC, WELCOME, ExporterTestCase, PrivateBroker, PrivatePrometheus, listing, metric_line, wait_until)
from test_web_config import Pki, basic, client_context, https_request  # noqa: E402

README = os.path.join(harness.REPO, "README.md")
MANUAL = os.path.join(harness.REPO, "packaging", "quenlor-exporter.1")
RULES = os.path.join(harness.REPO, "packaging", "prometheus", "quenlor-exporter.rules.yml")
RULE_TESTS = os.path.join(harness.REPO, "packaging", "prometheus", "quenlor-exporter.rules.test.yml")
DASHBOARD = os.path.join(harness.REPO, "packaging", "grafana", "quenlor-exporter.json")

WEB_KEYS = {"tls_server_config", "basic_auth_users", "http_server_config"}
# The first line of a manual page example that is YAML, not a shell command.
YAML_STARTS = ("scrape_configs:", "rule_files:", "global:") + tuple(f"{key}:" for key in WEB_KEYS)
SCRAPE_PASSWORD = "scrape-pw"
QUEUES = [(f"{METRIC}_docs", "rabbit@docs", 2)]


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


# --- the examples -----------------------------------------------------------------------------------

ROFF_ESCAPES = {r"\-": "-", r"\e": "\\", r"\(aq": "'", r"\(dq": '"', r"\&": "", r"\%": "", r"\c": ""}


def unroff(text):
    """The text a reader of the manual page sees and pastes; an escape not known here fails, so an
    example is never checked in a form the reader does not get."""
    def plain(match):
        if match.group(0) not in ROFF_ESCAPES:
            raise AssertionError(f"the manual page uses {match.group(0)!r}, unknown to this test")
        return ROFF_ESCAPES[match.group(0)]

    return re.sub(r"\\(\(..|.)", plain, text)


class Example:
    def __init__(self, document, text):
        self.document = document
        self.text = text
        self.data = yaml.safe_load(text)

    @property
    def kind(self):
        if isinstance(self.data, dict) and "scrape_configs" in self.data:
            return "prometheus"
        if isinstance(self.data, dict) and self.data and set(self.data) <= WEB_KEYS:
            return "web"
        return None

    def __repr__(self):
        return f"the {self.document} example\n{self.text}"


def readme_examples():
    """The README's fenced yaml blocks, and its shell blocks."""
    text = read(README)
    blocks = re.findall(r"^```(\w*)\n(.*?)^```$", text, re.M | re.S)
    return ([Example("README", body) for lang, body in blocks if lang == "yaml"],
            [body for lang, body in blocks if lang == "sh"])


def manual_examples():
    """The manual page's .EX blocks: those that begin as YAML does, and the others (commands)."""
    blocks = [unroff(body) for body in re.findall(r"^\.EX\n(.*?)^\.EE$", read(MANUAL), re.M | re.S)]
    return ([Example("manual page", body) for body in blocks if body.startswith(YAML_STARTS)],
            [body for body in blocks if not body.startswith(YAML_STARTS)])


def hash_command(commands):
    found = [command for command in commands if "bcrypt.hashpw" in command]
    if len(found) != 1:
        raise AssertionError(f"expected one block with the bcrypt hash command, found {found!r}")
    return found[0]


def run_hash_command(command, password):
    """The documented command, with Debian's python3, no terminal (so getpass reads standard input)."""
    done = subprocess.run(["/bin/sh", "-c", command], input=(password + "\n").encode(), capture_output=True,
                          timeout=60, start_new_session=True, env={"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"})
    if done.returncode != 0:
        raise AssertionError(f"the hash command failed: {done!r}")
    return done.stdout.decode()


def jobs(example):
    return example.data["scrape_configs"]


def is_https(job):
    return job.get("scheme") == "https"


# --- the options --------------------------------------------------------------------------------------

def default_text(shown):
    """A quoted text default unquoted; a count or a duration ("10s", "3m0s") as shown."""
    try:
        return str(json.loads(shown))
    except ValueError:
        return shown


def usage_options():
    """{name: default or None} from the usage listing of the executable."""
    done = subprocess.run([harness.EXECUTABLE, "-h"], capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
    listing_text = (done.stdout + done.stderr).decode()
    options = {}
    # A switch has no type word after its name.
    for name, usage in re.findall(r"^  -(\S+)(?: \w+)?\n    \t(.*)$", listing_text, re.M):
        default = re.search(r' \(default (.*)\)$', usage)
        options[name] = None if default is None else default_text(default.group(1))
    if not options:
        raise AssertionError(f"no option in the usage listing: {listing_text!r}")
    return options


def usage_switches():
    """The options the usage listing shows without a type word: switches, which take no value."""
    done = subprocess.run([harness.EXECUTABLE, "-h"], capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
    return set(re.findall(r"^  -(\S+)\n", (done.stdout + done.stderr).decode(), re.M))


def readme_options():
    section = read(README).split("## Options\n", 1)[1].split("\n## ", 1)[0]
    options = {}
    for name, default in re.findall(r"^\| `-([^`]+)` \| ([^|]+?) \|", section, re.M):
        options[name] = None if default in ("none", "off") else default.strip("`")
    return options


def manual_options():
    page = read(MANUAL)
    section = page.split(".SH OPTIONS\n", 1)[1].split("\n.SH ", 1)[0]
    options = {}
    for entry in section.split(".TP\n")[1:]:
        # An option with a value is ".BI \-name \" value\"", a switch ".BR \-name [ ... ]".
        head = re.match(r'\.BI \\-(\S+) "', entry) or re.match(r'\.BR \\-(\S+) \[', entry)
        if head is None:
            continue  # -h, -help
        default = re.search(r"^Default:\n\.BR (\S+) \.$", entry, re.M)
        options[unroff(head.group(1))] = None if default is None else unroff(default.group(1))
    synopsis = page.split(".SH SYNOPSIS\n", 1)[1].split("\n.SH ", 1)[0]
    named = set(re.findall(r"(?<![\w-])-([a-z][\w.-]*)", unroff(synopsis))) - {"h"}
    return options, named


# --- the command lines ----------------------------------------------------------------------------

DEFAULT_FILE = os.path.join(harness.REPO, "packaging", "quenlor-exporter.default")
IMAGE = "localhost/quenlor-exporter:1.0"
# Options whose value is a file the service reads at start; a documented path is replaced by a file
# made for the test.
FILE_OPTIONS = ("password-file", "web.config.file", "broker.ca-file", "broker.cert-file", "broker.key-file")


def command_lines(text):
    """The lines of a block of shell commands, continuation lines joined, each split as the shell
    splits it, comments dropped."""
    lines = []
    for line in re.sub(r"\\\n", " ", text).splitlines():
        words = shlex.split(line, comments=True)
        if words:
            lines.append(words)
    return lines


def exporter_commands(blocks):
    """(command line, arguments for the service, the container runtime's options or None) for each
    command that runs the service: directly, through `make run ARGS=...`, or as the image."""
    found = []
    for block in blocks:
        for words in command_lines(block):
            line = " ".join(words)
            if os.path.basename(words[0]) == "quenlor-exporter":
                found.append((line, words[1:], None))
            elif words[:2] == ["make", "run"] and any(w.startswith("ARGS=") for w in words):
                found.append((line, shlex.split(next(w for w in words if w.startswith("ARGS="))[5:]), None))
            elif words[1:2] == ["run"] and IMAGE in words:
                at = words.index(IMAGE)
                found.append((line, words[at + 1:], (words[0], words[2:at])))
    return found


def option_pairs(arguments, switches):
    """The arguments as (name, value) pairs, as the service's parser reads them: a switch takes no
    separate value. A word that is no option is kept as (None, word), for the service to refuse."""
    pairs = []
    rest = list(arguments)
    while rest:
        word = rest.pop(0)
        if not word.startswith("-") or word in ("-", "--"):
            pairs.append((None, word))
            continue
        name, equals, value = word.lstrip("-").partition("=")
        if not equals and name not in switches and rest:
            value = rest.pop(0)
        pairs.append((name, value if equals or name not in switches else None))
    return pairs


def default_file_values():
    """{variable: value} of the default file's assignments, commented out or not, and how many
    EXTRA_OPTIONS lines it has."""
    values, extra_lines = {}, 0
    for line in read(DEFAULT_FILE).splitlines():
        match = re.match(r"^#?([A-Z_]+)=(.*)$", line)
        if match:
            values[match.group(1)] = match.group(2)
            extra_lines += match.group(1) == "EXTRA_OPTIONS"
    return values, extra_lines


# --- the test cases ------------------------------------------------------------------------------------

class Documents(ExporterTestCase):
    @classmethod
    def setUpClass(cls):
        readme_yaml, readme_commands = readme_examples()
        manual_yaml, manual_commands = manual_examples()
        cls.examples = readme_yaml + manual_yaml
        cls.commands = {"README": hash_command(readme_commands), "manual page": hash_command(manual_commands)}
        cls.command_blocks = {"README": readme_commands, "manual page": manual_commands}

    def setUp(self):
        super().setUp()
        self.folders = itertools.count()

    def of(self, kind, document=None):
        return [e for e in self.examples if e.kind == kind and document in (None, e.document)]

    def test_every_yaml_example_is_one_this_suite_loads(self):
        for example in self.examples:
            with self.subTest(example=example):
                self.assertIn(example.kind, ("prometheus", "web"))

    def test_each_document_shows_the_examples_checked_here(self):
        for document in ("README", "manual page"):
            scrape_jobs = [job for e in self.of("prometheus", document) for job in jobs(e)]
            webs = [e.data for e in self.of("web", document)]
            wanted = {
                "a plain scrape job": any(not is_https(job) for job in scrape_jobs),
                "an https scrape job with basic authentication and a CA":
                    any(is_https(job) and "basic_auth" in job and "ca_file" in job.get("tls_config", {})
                        for job in scrape_jobs),
                "the rule files": any("rule_files" in e.data for e in self.of("prometheus", document)),
                "a web configuration with TLS and users":
                    any("tls_server_config" in w and "basic_auth_users" in w for w in webs),
                "a web configuration with client certificates":
                    any("client_auth_type" in (w.get("tls_server_config") or {}) for w in webs),
            }
            for what, shown in wanted.items():
                with self.subTest(document=document, example=what):
                    self.assertTrue(shown)

    # --- Prometheus ---

    def prometheus_files(self, example, folder):
        """The example's text with each file it names replaced by one made in folder: the shipped
        rules, a password file, the CA, a client certificate and key."""
        pki = Pki(folder)
        pki.issue("client")
        made = {"password_file": os.path.join(folder, "scrape-password"), "ca_file": pki.ca,
                "cert_file": pki.path("client.crt"), "key_file": pki.path("client.key")}
        with open(made["password_file"], "w") as f:
            f.write(SCRAPE_PASSWORD + "\n")
        text = example.text
        for rule_file in example.data.get("rule_files", []):
            self.assertEqual(os.path.basename(rule_file), os.path.basename(RULES), example)
            text = text.replace(rule_file, RULES)
        for job in jobs(example):
            for section in (job.get("basic_auth", {}), job.get("tls_config", {})):
                for key, path in section.items():
                    if key in made:
                        text = text.replace(path, made[key])
        return text

    def test_prometheus_examples_pass_promtool_check_config(self):
        for index, example in enumerate(self.of("prometheus")):
            with self.subTest(example=example):
                folder = self.workdir.sub(f"prometheus{index}")
                text = self.prometheus_files(example, folder)
                config = os.path.join(folder, "prometheus.yml")
                with open(config, "w") as f:
                    f.write(text)
                done = subprocess.run(["promtool", "check", "config", config], capture_output=True, timeout=60)
                self.assertEqual(done.returncode, 0, (done.stdout + done.stderr).decode())

    def test_documented_job_names_are_the_ones_the_rules_select(self):
        """Each rule's expression against the series of each documented job: a failing target is
        down, not absent, and a queue without consumers is seen."""
        names = sorted({job["job_name"] for e in self.of("prometheus") for job in jobs(e)})
        self.assertTrue(names)
        with open(RULES) as f:
            rules = [rule for group in yaml.safe_load(f)["groups"] for rule in group["rules"]]
        for name in names:
            up = f'up{{job="{name}", instance="rabbit1.example.net:9201"}}'
            queue = (f'{METRIC}{{job="{name}", instance="rabbit1.example.net:9201", conference_name="conf_a", '
                     f'node_name="rabbit@host1"}}')
            # The exporter's own counters: the broker fails every other scrape, a log line is dropped
            # a minute.
            target = f'{{job="{name}", instance="rabbit1.example.net:9201"}}'
            scrapes = [f'quenlor_exporter_scrapes_total{{job="{name}", instance="rabbit1.example.net:9201", '
                       f'result="{result}"}}' for result in ("ok", "broker")]
            dropped = f"quenlor_exporter_log_lines_dropped_total{target}"
            endpoint = (f'quenlor_exporter_metrics_endpoint_up{{job="{name}", instance="rabbit1.example.net:9201", '
                        f'url="http://rabbit-2:15692"}}')
            uncounted = f"quenlor_exporter_queues_uncounted{target}"
            expected = {
                "QuenlorExporterDown": [{"labels": up, "value": 0}],
                "QuenlorExporterAbsent": [],
                "ConferenceQueueWithoutConsumers": [{"labels": queue, "value": 0}],
                "QuenlorExporterBrokerFailingScrapes": [{"labels": target, "value": 0.5}],
                "QuenlorExporterLogLinesDropped": [{"labels": target, "value": 10}],
                "QuenlorExporterNodeEndpointFailing": [{"labels": endpoint, "value": 0}],
                "QuenlorExporterQueuesUncounted": [{"labels": uncounted, "value": 2}],
            }
            self.assertEqual({rule["alert"] for rule in rules}, set(expected), "a rule this test does not know")
            test = {
                "rule_files": [RULES],
                "evaluation_interval": "1m",
                "tests": [{
                    "interval": "1m",
                    "input_series": [{"series": up, "values": "0x15"}, {"series": queue, "values": "0x15"},
                                     {"series": endpoint, "values": "0x15"}, {"series": uncounted, "values": "2x15"}] +
                                    [{"series": series, "values": "0+1x15"} for series in scrapes + [dropped]],
                    "promql_expr_test": [{"expr": rule["expr"], "eval_time": "10m",
                                          "exp_samples": expected[rule["alert"]]} for rule in rules],
                }],
            }
            path = os.path.join(self.workdir.path, "jobs.test.yml")
            with open(path, "w") as f:
                yaml.safe_dump(test, f)
            with self.subTest(job=name):
                done = subprocess.run(["promtool", "test", "rules", path], capture_output=True, timeout=60)
                self.assertEqual(done.returncode, 0, (done.stdout + done.stderr).decode())

    def test_shipped_rules_pass_promtool_and_their_tests(self):
        for command in (["check", "rules", RULES], ["test", "rules", RULE_TESTS]):
            with self.subTest(command=command):
                done = subprocess.run(["promtool", *command], capture_output=True, timeout=60)
                self.assertEqual(done.returncode, 0, (done.stdout + done.stderr).decode())

    # --- the web configuration ---

    def test_hash_commands_print_a_bare_bcrypt_hash(self):
        for document, command in self.commands.items():
            with self.subTest(document=document):
                printed = run_hash_command(command, "a password")
                self.assertRegex(printed, r"^\$2b\$\d\d\$[./A-Za-z0-9]{53}\n$")
                self.assertTrue(bcrypt.checkpw(b"a password", printed.strip().encode()))

    def web_files(self, example, hosts, password):
        """The example written to a folder with the files it names made there (a CA, the server's
        certificate for hosts and its key, a client certificate), and each user's hash the one the
        document's command makes of password."""
        folder = self.workdir.sub(f"web-{next(self.folders)}")
        pki = Pki(folder)
        pki.issue("server", hosts=hosts)
        pki.issue("client")
        made = {"cert_file": pki.path("server.crt"), "key_file": pki.path("server.key"), "client_ca_file": pki.ca}
        text = example.text
        for key, path in (example.data.get("tls_server_config") or {}).items():
            if key in made:
                text = text.replace(path, made[key])
        users = example.data.get("basic_auth_users") or {}
        if users:
            hashed = run_hash_command(self.commands[example.document], password).strip()
            for placeholder in users.values():
                text = text.replace(placeholder, hashed)
        config = os.path.join(folder, "web.yml")
        with open(config, "w") as f:
            f.write(text)
        return config, pki

    def web_exporter(self, config, broker_url="http://127.0.0.1:9"):
        run = self.run_dir(f"run-{os.path.basename(os.path.dirname(config))}")
        self.syslog(run)
        # The harness fails at once, with the service's standard error, if it exits instead of listening.
        return self.exporter(run, broker_url, args=["-web.config.file", config])

    def test_web_configuration_examples_start_the_service(self):
        for example in self.of("web"):
            with self.subTest(example=example):
                config, pki = self.web_files(example, (), SCRAPE_PASSWORD)
                exporter = self.web_exporter(config)
                tls = example.data.get("tls_server_config") or {}
                users = list(example.data.get("basic_auth_users") or {})
                context = client_context(pki.ca)
                if tls.get("client_auth_type") not in (None, "NoClientCert", "RequestClientCert",
                                                       "VerifyClientCertIfGiven"):
                    context = client_context(pki.ca, pki.path("client.crt"), pki.path("client.key"))
                for user in users:
                    refused, _ = https_request(exporter.port, "/", context)
                    self.assertEqual(refused.status, 401, refused)
                    admitted, _ = https_request(exporter.port, "/", context, basic(user, SCRAPE_PASSWORD))
                    self.assertEqual(admitted.body, WELCOME)
                if not users:
                    response, _ = https_request(exporter.port, "/", context)
                    self.assertEqual(response.body, WELCOME)

    def test_https_scrape_config_scrapes_the_web_configuration_beside_it(self):
        broker = self.fake_broker(lambda i, path: (200, listing(QUEUES)))
        for document in ("README", "manual page"):
            webs = [e for e in self.of("web", document) if e.data.get("basic_auth_users")]
            secured = [job for e in self.of("prometheus", document) for job in jobs(e) if is_https(job)]
            self.assertEqual((len(webs), len(secured)), (1, 1), f"the {document}'s pair")
            job = secured[0]
            hosts = sorted({target.rsplit(":", 1)[0] for group in job["static_configs"] for target in group["targets"]})
            with self.subTest(document=document):
                self.assertIn(job["basic_auth"]["username"], webs[0].data["basic_auth_users"])
                config, pki = self.web_files(webs[0], hosts, SCRAPE_PASSWORD)
                exporter = self.web_exporter(config, broker.url)
                folder = self.workdir.sub(f"scrape-{document.replace(' ', '-')}")
                password_file = os.path.join(folder, "scrape-password")
                with open(password_file, "w") as f:
                    f.write(SCRAPE_PASSWORD + "\n")
                # The job as documented, but its files here and its one target on loopback, verified
                # under the documented name.
                scraped = json.loads(json.dumps(job))
                scraped["basic_auth"]["password_file"] = password_file
                scraped["tls_config"]["ca_file"] = pki.ca
                scraped["tls_config"].setdefault("server_name", hosts[0])
                scraped["static_configs"] = [{"targets": [f"127.0.0.1:{exporter.port}"]}]
                prometheus = PrivatePrometheus(folder, exporter.port, scrape_configs=yaml.safe_dump([scraped]))
                self.addCleanup(prometheus.stop)
                name = job["job_name"]
                wait_until(lambda: prometheus.query(f'up{{job="{name}"}} == 1'), 60,
                           lambda: f"up 1 for the job; Prometheus log: {prometheus.log()}", interval=0.5)
                series = wait_until(lambda: prometheus.query(f'{METRIC}{{job="{name}"}}'), 30, "the series",
                                    interval=0.5)
                self.assertEqual({(s["metric"]["conference_name"], s["metric"]["node_name"], int(s["value"][1]))
                                  for s in series}, set(QUEUES))
                prometheus.stop()
                exporter.stop()

    # --- the command lines ---

    def made_files(self, folder):
        """For each option of FILE_OPTIONS, a file the service accepts at start."""
        pki = Pki(folder)
        pki.issue("client")
        password = os.path.join(folder, "broker-password")
        with open(password, "w") as f:
            f.write("secret\n")
        web = os.path.join(folder, "web.yml")
        open(web, "w").close()  # no key: plain HTTP, as without the option
        return {"password-file": password, "web.config.file": web, "broker.ca-file": pki.ca,
                "broker.cert-file": pki.path("client.crt"), "broker.key-file": pki.path("client.key")}

    def start_as_documented(self, name, pairs, files):
        """The real service with the documented options, each file one made here; it must listen."""
        arguments = []
        for option, value in pairs:
            if option == "listen-port":
                continue  # the harness gives it a free loopback port
            if option in FILE_OPTIONS:
                value = files[option]
            arguments.append(value if option is None else f"-{option}" if value is None else f"-{option}={value}")
        run = self.run_dir(name)
        self.syslog(run)
        return self.exporter(run, "http://127.0.0.1:9", args=arguments,
                             password_option=all(option != "password-file" for option, _ in pairs))

    def test_documented_command_lines_start_the_service(self):
        switches = usage_switches()
        files = self.made_files(self.workdir.sub("files"))
        commands = [(document, *command) for document, blocks in self.command_blocks.items()
                    for command in exporter_commands(blocks)]
        for document in self.command_blocks:
            with self.subTest(document=document):
                self.assertTrue(any(d == document for d, *_ in commands), "no command line for the service")
        for index, (document, line, arguments, _) in enumerate(commands):
            with self.subTest(document=document, command=line):
                pairs = option_pairs(arguments, switches)
                # The harness fails at once, with the service's standard error, if it exits instead.
                exporter = self.start_as_documented(f"command{index}", pairs, files)
                self.assertEqual(exporter.get("/").body, WELCOME)
                exporter.stop()

    def test_podman_examples_carry_the_flags_the_image_test_runs_with(self):
        import podman  # tests/e2e/podman.py: how test_image.py runs the image on this machine
        runner = podman.Podman(self.workdir.path)
        wanted = {("--runtime", runner.base[-1]), ("--network", "host"), ("--ulimit", runner.limits[3])}
        examples = [(line, runtime[1]) for line, _, runtime in exporter_commands(self.command_blocks["README"])
                    if runtime and runtime[0] == "podman"]
        self.assertTrue(examples)
        for line, words in examples:
            with self.subTest(command=line):
                flags = set()
                while words:
                    word = words.pop(0)
                    name, equals, value = word.partition("=")
                    flags.add((name, value if equals else words.pop(0) if words and not words[0].startswith("-")
                               else None))
                self.assertLessEqual(wanted, flags)
                self.assertTrue(any(name == "--ulimit" and value.startswith("nofile=") for name, value in flags))

    def test_the_default_file_holds_one_options_line_the_service_starts_with(self):
        values, extra_lines = default_file_values()
        self.assertEqual(extra_lines, 1, "of several EXTRA_OPTIONS lines only the last counts")
        # systemd splits $EXTRA_OPTIONS at white space.
        pairs = option_pairs(values["EXTRA_OPTIONS"].split(), usage_switches())
        unit_sets = {"listen-port", "url", "username", "password", "password-file", "consumer"}
        # Every option the unit does not set itself, but those that only some brokers need, and the
        # nodes' endpoints, which change where the counts come from.
        self.assertEqual({option for option, _ in pairs},
                         set(usage_options()) - unit_sets - {"broker.server-name", "broker.insecure-skip-verify",
                                                              "broker.metrics-url", "broker.metrics-credentials"})
        unit = [("listen-port", values["LISTEN_ADDRESS"]), ("url", values["BROKER_URL"]),
                ("username", values["BROKER_USER"]), ("password-file", "credential"),
                ("consumer", values["QUEUE_FILTER"])]
        exporter = self.start_as_documented("default-file", unit + pairs, self.made_files(self.workdir.sub("files")))
        self.assertEqual(exporter.get("/").body, WELCOME)
        figure = re.search(r"costs the broker (0\.\d+) of today's CPU", read(README))
        self.assertIsNotNone(figure, "the README's figure for both large-broker options")
        comments = " ".join(line.lstrip("#").strip() for line in read(DEFAULT_FILE).splitlines())
        self.assertEqual(re.findall(r"the broker (\S+) of the CPU", comments), [figure.group(1)])

    # --- preparing the broker ---

    def rabbitmqctl_for(self, broker):
        """A folder holding a `rabbitmqctl` that manages the private broker: the machine's own would
        manage the machine's broker, as the rabbitmq user."""
        with open(os.path.join(broker.dir, "broker.env")) as f:
            pid = dict(line.split("=", 1) for line in f.read().split())["BROKER_PID"]
        with open(f"/proc/{pid}/environ", "rb") as f:
            environment = dict(item.decode().split("=", 1) for item in f.read().split(b"\0") if b"=" in item)
        names = ("HOME", "ERL_EPMD_PORT", "ERL_EPMD_ADDRESS", "RABBITMQ_NODENAME", "RABBITMQ_USE_LONGNAME")
        folder = self.workdir.sub("bin")
        script = os.path.join(folder, "rabbitmqctl")
        with open(script, "w") as f:
            f.write("#!/bin/sh\nexec env " + " ".join(shlex.quote(f"{n}={environment[n]}") for n in names) +
                    " /usr/lib/rabbitmq/bin/rabbitmqctl \"$@\"\n")
        os.chmod(script, 0o755)
        return folder

    def run_commands(self, folder, commands, password):
        """Shell commands with the private broker's rabbitmqctl; password on standard input."""
        done = subprocess.run(["/bin/sh", "-e", "-c", commands], input=(password + "\n").encode(),
                              capture_output=True, timeout=120, start_new_session=True,
                              env={"PATH": f"{folder}:/usr/bin:/bin", "LANG": "C.UTF-8"})
        self.assertEqual(done.returncode, 0, done)

    def scrape_as(self, broker, username, password):
        run = self.run_dir(f"run-{username}-{next(self.folders)}")
        self.syslog(run)
        exporter = self.exporter(run, broker.url, username=username, password=password)
        response = exporter.get("/metrics")
        exporter.stop()
        return response

    def test_preparing_the_broker_makes_a_user_that_scrapes_and_what_it_lacks_shows(self):
        blocks = {document: [b for b in blocks if "rabbitmqctl add_user" in b]
                  for document, blocks in self.command_blocks.items()}
        self.assertEqual({document: len(found) for document, found in blocks.items()},
                         {"README": 1, "manual page": 1})
        broker = PrivateBroker(self.workdir.sub("broker"), "admin", "admin-pw")
        self.addCleanup(broker.stop)
        rabbitmqctl = self.rabbitmqctl_for(broker)
        queue = f"{METRIC}_docs"
        broker.declare_queue(queue)
        (_, node, _), = broker.wait_for_consumers({queue: 0}, METRIC)
        for document, (commands,) in blocks.items():
            with self.subTest(document=document):
                self.run_commands(rabbitmqctl, commands, "monitor-pw")
                response = self.scrape_as(broker, "monitor", "monitor-pw")
                self.assertEqual((response.status, response.body), (200, metric_line(queue, node, 0)))
                self.run_commands(rabbitmqctl, "rabbitmqctl delete_user monitor", "")
        with self.subTest("a user without permission on the vhost: 200 without lines"):
            self.run_commands(rabbitmqctl, "rabbitmqctl add_user nosee; rabbitmqctl set_user_tags nosee monitoring",
                              "nosee-pw")
            response = self.scrape_as(broker, "nosee", "nosee-pw")
            self.assertEqual((response.status, response.body), (200, b""))
        with self.subTest("a user without the monitoring tag: 401 Not management user"):
            self.run_commands(rabbitmqctl, "rabbitmqctl add_user notag; "
                              "rabbitmqctl set_permissions -p / notag '' '' '.*'", "notag-pw")
            response = self.scrape_as(broker, "notag", "notag-pw")
            self.assertEqual(response.status, 502, response)
            self.assertIn(b"unexpected status 401 Unauthorized", response.body)
            asked = urllib.request.Request(broker.url + "/api/whoami", headers={
                "Authorization": "Basic " + base64.b64encode(b"notag:notag-pw").decode()})
            with self.assertRaises(urllib.error.HTTPError) as refused:
                urllib.request.urlopen(asked, timeout=30)
            self.assertEqual(json.loads(refused.exception.read())["reason"], "Not management user")

    # --- the option lists and the dashboard ---

    def test_option_lists_match_the_usage_listing(self):
        usage = usage_options()
        manual, synopsis = manual_options()
        for where, documented in (("README", readme_options()), ("manual page", manual)):
            with self.subTest(document=where):
                self.assertEqual(documented, usage)
        with self.subTest(document="manual page synopsis"):
            self.assertEqual(synopsis, set(usage))

    def test_documents_state_the_grafana_version_the_dashboard_requires(self):
        with open(DASHBOARD) as f:
            required = next(r["version"] for r in json.load(f)["__requires"] if r["id"] == "grafana")
        for path in (README, MANUAL):
            with self.subTest(document=os.path.basename(path)):
                stated = re.findall(r"Grafana (\d+\.\d+) or later", read(path))
                self.assertEqual(len(stated), 1, stated)
                self.assertTrue(required.startswith(stated[0] + "."), (required, stated))


if __name__ == "__main__":
    if shutil.which("promtool") is None:
        sys.exit("promtool is not installed (scripts/install-deps.sh test)")
    harness.main()
