"""Prompt enhancement against the sandbox model server: the model chosen from
the preference list, the request sent, the answer cleaned, and every answer
or failure that must fall back to the caller's prompt."""
import unittest
from unittest import mock

from worker_support import WorkerFixture, worker

PROMPT = "แมวส้มนอนบนโซฟา"


class EnhancementTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fixture = WorkerFixture()
        cls.ollama = cls.fixture.ollama

    @classmethod
    def tearDownClass(cls):
        cls.fixture.close()

    def setUp(self):
        self.ollama.control(reset=True)

    def _enhance(self, models, chat=None, kind="image", prompt=PROMPT, preference=None):
        self.ollama.control(models={"set": models})
        for model in models:
            if chat is not None:
                self.ollama.control(script={"model": model, "chat": chat})
        preference = worker.CONFIG.prompt_models if preference is None else preference
        with mock.patch.object(worker.CONFIG, "prompt_models", preference):
            return worker.enhance_prompt(kind, prompt)

    def _chats(self):
        return [r["body"] for r in self.ollama.requests() if r["path"] == "/api/chat"]

    def test_model_follows_the_preference_list(self):
        cases = [
            ("first present wins", ["qwen3.5:9b", "qwen3.5:2b-q4_K_M", "llama3:8b"], None,
             "qwen3.5:2b-q4_K_M"),
            ("the favourite", ["qwen3.5:4b", "qwen3:4b-instruct"], None, "qwen3:4b-instruct"),
            ("configured list", ["llama3:8b", "qwen3:4b-instruct"], ["mistral", "llama3:8b"],
             "llama3:8b"),
            ("untagged name means latest", ["mistral:latest"], ["mistral"], "mistral"),
            ("none present", ["llama3:8b", "qwen3:8b"], None, None),
            ("no models at all", [], None, None),
        ]
        for name, models, preference, chosen in cases:
            with self.subTest(name):
                self.ollama.control(requests_reset=True)
                result = self._enhance(models, {"response": "a ginger cat asleep on a sofa"},
                                       preference=preference)
                chats = self._chats()
                if chosen is None:
                    self.assertEqual(result, PROMPT)
                    self.assertEqual(chats, [])
                else:
                    self.assertEqual(result, "a ginger cat asleep on a sofa")
                    self.assertEqual([c["model"] for c in chats], [chosen])

    def test_request_frees_the_model_at_once(self):
        cases = [("image", "Stable Diffusion 1.5"), ("video_ai", "text-to-video"),
                 ("music", "instrumental")]
        for kind, phrase in cases:
            with self.subTest(kind):
                self.ollama.control(requests_reset=True)
                self._enhance(["qwen3:4b-instruct"], {"response": "a long enough answer"},
                              kind=kind, prompt="  " + "ก" * 2500 + "  ")
                chat = self._chats()[-1]
                self.assertEqual((chat["stream"], chat["keep_alive"]), (False, 0))
                self.assertEqual(chat["options"], {"temperature": 0.4, "num_predict": 220})
                system, user = chat["messages"]
                self.assertEqual((system["role"], user["role"]), ("system", "user"))
                self.assertIn(phrase, system["content"])
                self.assertEqual(user["content"], "ก" * 2000)

    def test_answers_cleaned_or_refused(self):
        cases = [
            ("think block removed",
             "<think>\nThe user wants a cat.\nOkay.\n</think>\n\n  \"A ginger   cat\n on a sofa\"  ",
             "A ginger cat on a sofa"),
            ("two think blocks", "<think>a</think>Ginger cat, <think>b</think>sofa, warm light",
             "Ginger cat, sofa, warm light"),
            ("unterminated think block", "<think>I should describe a cat on a sofa and",
             PROMPT),
            ("reasoning without its opening tag",
             "the user wants a cat so I will write</think>\nginger cat on a sofa",
             "ginger cat on a sofa"),
            ("7 characters", "Cat sit", PROMPT),
            ("8 characters", "Cat sits", "Cat sits"),
            ("1200 characters", "a" * 1200, "a" * 1200),
            ("1201 characters", "a" * 1201, PROMPT),
            ("no letters", "12345 678, 90!!", PROMPT),
            ("letters never three in a row", "ab 12 cd 34 ef 56", PROMPT),
            ("only Thai", "แมวส้มนอนบนโซฟาสีเทา", PROMPT),
            ("only a think block", "<think>Long reasoning about cats.</think>", PROMPT),
        ]
        for name, answer, expected in cases:
            with self.subTest(name):
                self.assertEqual(self._enhance(["qwen3:4b-instruct"], {"response": answer}),
                                 expected)

    def test_failures_fall_back(self):
        cases = [
            ("chat answers 500", {"status": 500, "error": "out of memory"}),
            ("chat answers text", {"raw": "not json"}),
            ("chat answers an error object", {"error": "model is loading"}),
        ]
        for name, chat in cases:
            with self.subTest(name):
                self.assertEqual(self._enhance(["qwen3:4b-instruct"], chat), PROMPT)

    def test_unreachable_server_falls_back(self):
        with mock.patch.object(worker.CONFIG, "ollama_url", "http://127.0.0.1:9"):
            self.assertEqual(worker.enhance_prompt("image", " " + PROMPT + " "), PROMPT)

    def test_nothing_to_enhance(self):
        cases = [("empty prompt", "image", "   ", ""),
                 ("other kind", "video_edit", PROMPT, PROMPT)]
        for name, kind, prompt, expected in cases:
            with self.subTest(name):
                self.ollama.control(requests_reset=True)
                self.assertEqual(self._enhance(["qwen3:4b-instruct"], {"response": "x" * 20},
                                               kind=kind, prompt=prompt), expected)
                self.assertEqual(self.ollama.requests(), [])


if __name__ == "__main__":
    unittest.main()
