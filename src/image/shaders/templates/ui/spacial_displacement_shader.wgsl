{{ ui_inputs }}

fn render(position: vec2<f32>) -> vec4<f32> {
// MARK: Content
{{ function_body }}
// ENDMARK: Content
}

// Stands in for the input image while editing.
fn sample(position: vec2<f32>) -> vec4<f32> {
    return vec4<f32>(0.0, 0.0, 0.0, 0.0);
}

// MARK: Helpers
{{ helpers }}
