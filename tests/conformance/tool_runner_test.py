"""The Python Anthropic SDK's tool runner, with its defaults, through the gateway: a loop of two tools whose results
the next turn needs, ended by the model's answer. Its defaults open a message thread, which the gateway refuses in
the form the SDK reads as "go on without one"; every later turn then carries the whole conversation. The engine's
replies are scripted (ZV_TOOL_LOOP: the prompt, what each tool returns, the answer); each run's prompt ends in the
run's name, by which the test that starts this script finds the requests the engine received for it."""

import json
import os
import unittest

import anthropic

LOOP = json.loads(os.environ["ZV_TOOL_LOOP"])


class ToolRunner(unittest.TestCase):
    def run_loop(self, run, **settings):
        sent = []

        def record(response):
            sent.append((str(response.request.url), json.loads(response.request.content), response.status_code))

        client = anthropic.Anthropic(
            base_url=os.environ["ZV_BASE_URL"],
            api_key=os.environ["ZV_API_KEY"],
            max_retries=0,
            http_client=anthropic.DefaultHttpxClient(trust_env=False, event_hooks={"response": [record]}),
        )
        calls = []

        @anthropic.beta_tool
        def find_city(person: str) -> str:
            """find_city (person)"""
            calls.append(("find_city", {"person": person}))
            return LOOP["city"]

        @anthropic.beta_tool
        def get_weather(city: str) -> str:
            """get_weather (city)"""
            calls.append(("get_weather", {"city": city}))
            return LOOP["weather"]

        runner = client.beta.messages.tool_runner(
            model=os.environ["ZV_CLAUDE_MODEL"],
            max_tokens=256,
            tools=[find_city, get_weather],
            messages=[{"role": "user", "content": f"{LOOP['prompt']} [{run}]"}],
            **settings,
        )
        final = runner.until_done()

        self.assertEqual(final.stop_reason, "end_turn")
        self.assertEqual([block.text for block in final.content if block.type == "text"], [LOOP["answer"]])
        self.assertEqual(calls, [("find_city", {"person": "Ada"}), ("get_weather", {"city": "Lisbon"})])
        # The thread it opened was refused, and the runner went on without one: each turn sends everything.
        self.assertEqual((sent[0][1].get("thread"), sent[0][2]), ({"type": "create"}, 400))
        turns = sent[1:]
        self.assertEqual(
            [(status, body.get("thread"), len(body["messages"])) for _, body, status in turns],
            [(200, None, 1), (200, None, 3), (200, None, 5)],
        )
        for url, body, _ in turns:
            self.assertRegex(url, r"/v1/messages(\?beta=true)?$")
            self.assertEqual([tool["name"] for tool in body["tools"]], ["find_city", "get_weather"])
            self.assertEqual(body.get("stream", False), settings.get("stream", False))

    def test_defaults(self):
        self.run_loop("python")

    def test_streamed(self):
        self.run_loop("python streamed", stream=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
